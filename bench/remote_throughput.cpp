// The remote reader against nginx on loopback: objects per second at 1, 8 and 64 connections,
// against a floor of libcurl's multi interface making the same requests (the same headers) with
// the same connection settings and doing nothing with the answers (the first 2,048 bytes of every
// object, and the last 24 of those the reader asks them of, once the first are in), and against
// the floor of the first bytes alone; and the body bytes per object that nginx sent the reader
// ($body_bytes_sent). Where the formatprobe command is built, the same
// objects through it too: `formatprobe -j N -f LIST`, its start and its output included.
//
//   formatprobe_remote_throughput TREE [OBJECTS] [ROUNDS] [CONNECTIONS]
//
// TREE is a directory of files (formatprobe_make_tree writes one); its first OBJECTS regular
// files (default 10000), in path order, are served by an nginx that this program starts on a
// free loopback port. Each connection count runs ROUNDS (default 5) interleaved rounds of floor
// and reader (CONNECTIONS alone when given, for a profile); the medians are printed as a
// Markdown table.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parse.h"
#include "remote.h"
#include "servers.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

size_t Discard(char*, size_t one, size_t count, void*) { return one * count; }

// The floor: every URL's first 2,048 bytes, `connections` transfers at once, nothing else done
// with them; and, for each object whose `tails` entry is not empty, once its first bytes are in,
// a second GET of that range (the last bytes the reader asked for), ahead of the next objects as
// the reader sends it. With no tails, the floor of one request an object.
double FloorSeconds(const std::vector<std::string>& urls, const std::vector<std::string>& tails,
                    int connections) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connections));
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<CURL*> idle;
  // The request the reader sends, header for header: its user agent and Accept-Encoding.
  const std::string user_agent = std::string("formatprobe/") + formatprobe_version();
  curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  // Tails due, by object; an object's index travels in the handle's private pointer, offset by
  // one, negative for its tail.
  std::vector<std::size_t> due;
  std::size_t next = 0, done = 0;
  int active = 0;
  const auto start = Clock::now();
  const auto add = [&](std::size_t object, bool tail) {
    CURL* e;
    if (idle.empty()) {
      e = curl_easy_init();
    } else {
      e = idle.back();
      idle.pop_back();
    }
    curl_easy_setopt(e, CURLOPT_URL, urls[object].c_str());
    curl_easy_setopt(e, CURLOPT_RANGE, tail ? tails[object].c_str() : "0-2047");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    const long long id = static_cast<long long>(object + 1) * (tail ? -1 : 1);
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
    curl_multi_add_handle(multi, e);
    ++active;
  };
  while (done < urls.size()) {
    while (active < connections && (!due.empty() || next < urls.size())) {
      if (!due.empty()) {
        add(due.back(), true);
        due.pop_back();
      } else {
        add(next++, false);
      }
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* id_pointer = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &id_pointer);
      const long long id = static_cast<long long>(reinterpret_cast<intptr_t>(id_pointer));
      curl_multi_remove_handle(multi, m->easy_handle);
      curl_easy_reset(m->easy_handle);
      idle.push_back(m->easy_handle);
      --active;
      const std::size_t object = static_cast<std::size_t>(id > 0 ? id : -id) - 1;
      if (id > 0 && !tails.empty() && !tails[object].empty())
        due.push_back(object);
      else
        ++done;
    }
    if (done < urls.size() && active == connections)
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (CURL* e : idle) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return seconds;
}

// The reader over `urls`; `requests` gets the GETs each object took, in input order.
double ReaderSeconds(const std::vector<std::string>& urls, int connections, std::size_t& failed,
                     std::vector<int>* requests = nullptr) {
  formatprobe::remote::Options options;
  options.connections = connections;
  const auto start = Clock::now();
  failed = 0;
  std::size_t at = 0;
  formatprobe::remote::Probe(
      [&](std::string& url) {
        if (at == urls.size()) return false;
        url = urls[at++];
        return true;
      },
      [&](formatprobe::remote::Record&& r) {
        if (r.result.status == FORMATPROBE_UNREADABLE) ++failed;
        if (requests) requests->push_back(r.requests);
      },
      options);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

#ifdef FORMATPROBE_TOOL_FILE
// The command over the list of URLs at `list`, with `connections` jobs; its output discarded.
double CommandSeconds(const std::string& list, int connections) {
  const std::string command = std::string("'") + FORMATPROBE_TOOL_FILE + "' -j " +
                              std::to_string(connections) + " -f '" + list + "' > /dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Exit status 1: some objects are unknown, as some files of the tree are.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
    std::fprintf(stderr, "the command failed (%d)\n", status);
  return seconds;
}
#endif

// The processor time this process has taken so far, user and system, in seconds.
double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: formatprobe_remote_throughput TREE [OBJECTS] [ROUNDS] [CONNECTIONS]\n");
    return 2;
  }
  const fs::path tree = fs::absolute(argv[1]);
  const std::size_t objects = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), tree).string());
  std::sort(files.begin(), files.end());
  if (files.size() > objects) files.resize(objects);
  if (files.empty()) {
    std::fprintf(stderr, "no files under %s\n", tree.c_str());
    return 1;
  }

  std::string work = (fs::temp_directory_path() / "formatprobe-remote-bench-XXXXXX").string();
  if (!mkdtemp(work.data())) return 1;
  remote_servers::Nginx nginx;
  if (!nginx.Start(work, "  server {\n    listen 127.0.0.1:@PORT@;\n    root " + tree.string() +
                             ";\n    location / { }\n  }\n")) {
    std::fprintf(stderr, "nginx did not start (see %s)\n", work.c_str());
    return 1;
  }
  std::vector<std::string> urls;
  for (const std::string& f : files)
    urls.push_back(nginx.Url("/" + formatprobe::remote::PercentEncode(f, true)));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string list = work + "/urls.txt";
  {
    std::ofstream out(list);
    for (const std::string& url : urls) out << url << '\n';
  }

  // The requests the reader makes: a first run says which objects it asks the last bytes of
  // (two GETs), and the floor then asks the same range of the same objects.
  std::vector<std::string> tails(urls.size());
  {
    std::vector<int> requests;
    std::size_t failed = 0;
    ReaderSeconds(urls, 8, failed, &requests);
    if (requests.size() != urls.size()) return 1;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (requests[i] < 2) continue;
      const long long size = static_cast<long long>(fs::file_size(tree / files[i]));
      tails[i] = std::to_string(std::max(0LL, size - 24)) + "-" + std::to_string(size - 1);
    }
  }
  const std::size_t with_tail = static_cast<std::size_t>(
      std::count_if(tails.begin(), tails.end(), [](const std::string& t) { return !t.empty(); }));
  std::printf("%zu objects, %zu of them (%.1f%%) with a second GET of their last bytes\n\n",
              urls.size(), with_tail, 100.0 * with_tail / urls.size());
  std::printf(
      "| connections | floor, same requests (objects/s) | reader (objects/s) | reader / floor | "
      "floor, head only (objects/s) | reader / head-only floor | floor CPU (µs/object) | "
      "reader CPU (µs/object) | requests per object | body bytes per object | "
      "command (objects/s) | command / floor |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<int> counts = {1, 8, 64};
  if (argc > 4) counts = {std::atoi(argv[4])};
  for (const int connections : counts) {
    std::vector<double> floor, head_floor, reader, command, floor_cpu, reader_cpu;
    long long body_bytes = 0, reader_objects = 0, reader_requests = 0;
    for (int round = 0; round < rounds; ++round) {
      double cpu = ProcessorSeconds();
      floor.push_back(FloorSeconds(urls, tails, connections));
      floor_cpu.push_back(ProcessorSeconds() - cpu);
      head_floor.push_back(FloorSeconds(urls, {}, connections));
      const std::size_t log_before = nginx.AccessLog().size();
      std::size_t failed = 0;
      cpu = ProcessorSeconds();
      reader.push_back(ReaderSeconds(urls, connections, failed));
      reader_cpu.push_back(ProcessorSeconds() - cpu);
      if (failed) std::fprintf(stderr, "%zu objects unreadable\n", failed);
      const auto lines = remote_servers::ParseAccessLog(nginx.AccessLog());
      for (std::size_t i = log_before; i < lines.size(); ++i) body_bytes += lines[i].body_bytes;
      reader_requests += static_cast<long long>(lines.size() - log_before);
      reader_objects += static_cast<long long>(urls.size());
#ifdef FORMATPROBE_TOOL_FILE
      command.push_back(CommandSeconds(list, connections));
#endif
    }
    const double f = urls.size() / Median(floor), r = urls.size() / Median(reader);
    const double h = urls.size() / Median(head_floor);
    const double per_object = 1e6 / static_cast<double>(urls.size());
    std::printf("| %d | %.0f | %.0f | %.2f | %.0f | %.2f | %.1f | %.1f | %.3f | %.0f |",
                connections, f, r, r / f, h, r / h, Median(floor_cpu) * per_object,
                Median(reader_cpu) * per_object,
                static_cast<double>(reader_requests) / static_cast<double>(reader_objects),
                static_cast<double>(body_bytes) / static_cast<double>(reader_objects));
    if (command.empty()) {
      std::printf(" - | - |\n");
    } else {
      const double c = urls.size() / Median(command);
      std::printf(" %.0f | %.2f |\n", c, c / f);
    }
    std::fflush(stdout);
  }
  nginx.Stop();
  fs::remove_all(work);
  return 0;
}
