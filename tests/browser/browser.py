"""The browser harness from Python: drive_page.js run with a plan, and the reasons a test must
skip. Tests import it with tests/browser on their path, and take its places from the
environment that tests/browser/CMakeLists.txt gives them (FORMATPROBE_BROWSER_MODULES,
FORMATPROBE_CHROMIUM)."""

import json
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "drive_page.js")


def missing():
    """Why the browser tests cannot run here, or None."""
    chromium = os.environ.get("FORMATPROBE_CHROMIUM", "/usr/bin/chromium")
    if not os.access(chromium, os.X_OK):
        return f"chromium is not installed ({chromium})"
    if shutil.which("node") is None:
        return "node is not installed"
    modules = os.environ.get("FORMATPROBE_BROWSER_MODULES", "")
    if not os.path.exists(os.path.join(modules, "puppeteer-core", "package.json")):
        return "puppeteer-core is not installed (npm could not install it)"
    return None


def drive(url, steps, text=None, screenshot=None, html=None, timeout_ms=30000):
    """Runs the plan; answers the driver's JSON (console lines, requests made). Raises with the
    driver's error when it fails."""
    plan = {"chromium": os.environ.get("FORMATPROBE_CHROMIUM", "/usr/bin/chromium"),
            "modules": os.environ["FORMATPROBE_BROWSER_MODULES"], "url": url, "steps": steps,
            "timeoutMs": timeout_ms, "text": text, "screenshot": screenshot, "html": html}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        json.dump(plan, file)
    try:
        run = subprocess.run(["node", DRIVER, file.name], capture_output=True, text=True,
                             timeout=timeout_ms / 1000 * (len(steps) + 2) + 60, check=False)
    finally:
        os.unlink(file.name)
    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
    result = json.loads(lines[-1]) if lines else {"ok": False, "error": run.stderr}
    if not result.get("ok"):
        raise AssertionError("the browser driver failed: " + result.get("error", "") +
                             "\n" + run.stderr[-2000:])
    return result
