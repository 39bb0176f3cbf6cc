// The files that every way into the probe must answer alike: the samples and the edge cases
// that matter (sizes around the reads the probe makes, the picture and tail rows, names whose
// extension decides), for the tests that compare the ways in.
#ifndef FORMATPROBE_TESTS_PROBE_CASES_H
#define FORMATPROBE_TESTS_PROBE_CASES_H

#include <formatprobe.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fixtures.h"
#include "test_names.h"

namespace probe_cases {

// Bytes no row accepts, of any size.
fixtures::Bytes Noise(std::size_t size);

// Noise of `size` bytes with `part` at `offset`.
fixtures::Bytes NoiseWith(std::size_t size, std::size_t offset, const fixtures::Bytes& part);

struct Case {
  std::string label;     // the test's name
  std::string fileName;  // may hold one directory level ("dir.tif/plain")
  fixtures::Bytes bytes;
};

// The samples, then the edge cases.
std::vector<Case> Cases();

// Every field of a record on one line, for comparing the records of two ways in.
inline std::string Describe(const formatprobe_result& r) {
  return std::string(formatprobe_status_name(r.status)) + " " + (r.name ? r.name : "-") + " row " +
         std::to_string(r.row) + (r.by_extension ? " (extension)" : " (content)") + " error " +
         std::to_string(r.error) + " size " + std::to_string(r.size);
}

// A parameterised test's name: the case's label.
inline std::string TestName(const ::testing::TestParamInfo<Case>& info) {
  return test_names::FromLabel(info.param.label);
}

}  // namespace probe_cases

#endif  // FORMATPROBE_TESTS_PROBE_CASES_H
