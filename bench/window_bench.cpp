// The launcher's window against a bare WebKitGTK window showing an embedded page (bare_window),
// taking turns in one run. For each start it measures:
//   - the time from starting the program to the first answer handed to its page (noted by the
//     preloaded window_mark library), and to its window shown (the bare window shows at once,
//     the launcher's once its page has its first data: no ratio, it tells what a player waits),
//   - the CPU time all its processes had used when that first answer came (on a busy machine
//     the start waits for cores in proportion to it), and
//   - after an idle wait, the memory of all its processes (the program and the web processes
//     WebKit starts): the sums of Pss, Rss and private pages from /proc/<pid>/smaps_rollup.
//   - the CPU time all its processes used while idle, from `kSettle` after the first answer to
//     the end of the idle wait, and the threads that woke most often then.
// The bare window runs twice: painting on the processor as the launcher's window does
// ("bare-cpu", the like-for-like yardstick of the goals) and with WebKit's default GL
// compositing ("bare-gl", for scale). Given the launcher's built page, the bare window also runs
// showing that page with its backend calls answered by a stub ("page-cpu", on the processor):
// the launcher against it is what its C++ side adds beside the page, and page-cpu against
// bare-cpu is what the page itself costs. Prints every start, the medians and each median as a
// ratio to the yardsticks. Needs a display (DISPLAY) and whatever the launcher needs at start;
// window_bench.sh sets that up.
//
//   window_bench <launcher> <bare_window> <window_mark.so> [rounds=3] [idle seconds=10]
//                [page folder: without it no page-cpu]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Every live process below this one, with its parent (the bench is a subreaper, so web
// processes whose window died are still found here).
std::vector<pid_t> descendants() {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (state == 'Z') continue;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1;) {
      if (up == self) {
        found.push_back(pid);
        break;
      }
      const auto it = parent.find(up);
      if (it == parent.end()) break;
      up = it->second;
    }
  }
  return found;
}

struct Memory {
  double pss_mb = 0;
  double rss_mb = 0;
  double private_mb = 0;
  int processes = 0;
  std::string parts;  // each process: name, Rss and Pss in MB
};

Memory memory_of_descendants() {
  Memory total;
  for (const pid_t pid : descendants()) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kib = 0;
    std::string unit;
    bool any = false;
    double rss_mb = 0, pss_mb = 0;
    std::getline(rollup, key);  // the address range of the whole
    while (rollup >> key >> kib >> unit) {
      any = true;
      if (key == "Pss:") pss_mb += kib / 1024.0;
      if (key == "Rss:") rss_mb += kib / 1024.0;
      if (key == "Private_Clean:" || key == "Private_Dirty:") total.private_mb += kib / 1024.0;
    }
    if (!any) continue;
    ++total.processes;
    total.rss_mb += rss_mb;
    total.pss_mb += pss_mb;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    char part[120];
    std::snprintf(part, sizeof part, "%s%s %.1f/%.1f", total.parts.empty() ? "" : ", ",
                  name.c_str(), rss_mb, pss_mb);
    total.parts += part;
  }
  return total;
}

// User and system CPU time of every live process below this one, in milliseconds.
double cpu_ms_of_descendants() {
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const pid_t pid : descendants()) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state and fields 4-13, then utime and stime (fields 14 and 15).
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    long long utime = 0, stime = 0;
    if (rest >> utime >> stime) total += static_cast<double>(utime + stime) * tick_ms;
  }
  return total;
}

// Context switches of every thread below this one, by "process/thread (tid)".
std::map<std::string, long long> wakes_of_descendants() {
  std::map<std::string, long long> out;
  for (const pid_t pid : descendants()) {
    const fs::path task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    std::string process;
    std::ifstream(fs::path("/proc/" + std::to_string(pid)) / "comm") >> process;
    for (const auto& entry : fs::directory_iterator(task, ec)) {
      std::ifstream comm(entry.path() / "comm"), status(entry.path() / "status");
      std::string name, line;
      std::getline(comm, name);
      long long switches = 0;
      while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos)
          switches += std::stoll(line.substr(line.find(':') + 1));
      }
      out[process + "/" + name + " (" + entry.path().filename().string() + ")"] = switches;
    }
  }
  return out;
}

struct Run {
  double start_ms = -1;
  double cpu_ms = -1;       // CPU time of all its processes up to the first answer
  double shown_ms = -1;     // start to the window shown, when it was
  double idle_cpu_ms = -1;  // CPU time of all its processes while idle
  std::string busiest;      // the threads that woke most while idle, per second
  Memory memory;
};

// Settling after the first answer before the idle CPU counts: the start's last work.
constexpr auto kSettle = 10s;

void stop(pid_t child) {
  ::kill(child, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (descendants().empty()) return;
    std::this_thread::sleep_for(20ms);
  }
  // Whatever is left was started by this run.
  for (const pid_t pid : descendants()) ::kill(pid, SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

Run measure(const std::string& program, const std::vector<std::string>& args,
            const std::string& preload, const fs::path& mark, std::chrono::seconds idle) {
  fs::path shown_mark = mark;
  shown_mark += ".shown";
  fs::remove(mark);
  fs::remove(shown_mark);
  const long long started = monotonic_ns();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("KRVN_BENCH_MARK", mark.c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    std::_Exit(127);
  }
  Run run;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(mark);
    long long at = 0;
    if (in >> at) {
      run.start_ms = static_cast<double>(at - started) / 1e6;
      run.cpu_ms = cpu_ms_of_descendants();
      break;
    }
    if (::waitpid(child, nullptr, WNOHANG) == child) break;
    std::this_thread::sleep_for(2ms);
  }
  if (run.start_ms >= 0) {
    const auto settle = std::min<std::chrono::seconds>(kSettle, idle / 2);
    std::this_thread::sleep_for(settle);
    const double cpu0 = cpu_ms_of_descendants();
    const auto wakes0 = wakes_of_descendants();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(idle - settle);
    run.idle_cpu_ms = cpu_ms_of_descendants() - cpu0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<std::pair<double, std::string>> woke;
    for (const auto& [thread, n] : wakes_of_descendants()) {
      const auto before = wakes0.find(thread);
      woke.emplace_back(
          static_cast<double>(n - (before == wakes0.end() ? 0 : before->second)) / seconds, thread);
    }
    std::sort(woke.rbegin(), woke.rend());
    for (std::size_t i = 0; i < woke.size() && i < 6; ++i) {
      char line[200];
      std::snprintf(line, sizeof line, "%s%s %.1f/s", i ? ", " : "", woke[i].second.c_str(),
                    woke[i].first);
      run.busiest += line;
    }
    run.memory = memory_of_descendants();
    std::ifstream in(shown_mark);
    if (long long at = 0; in >> at) run.shown_ms = static_cast<double>(at - started) / 1e6;
  }
  stop(child);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(
        stderr,
        "usage: %s <launcher> <bare_window> <window_mark.so> [rounds] [idle s] [page dir]\n",
        argv[0]);
    return 2;
  }
  const std::string launcher = fs::absolute(argv[1]).string();
  const std::string bare = fs::absolute(argv[2]).string();
  const std::string preload = fs::absolute(argv[3]).string();
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::chrono::seconds idle(argc > 5 ? std::atoi(argv[5]) : 10);
  const std::string page = argc > 6 ? fs::absolute(argv[6]).string() : "";
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path mark = fs::path(tmp != nullptr ? tmp : "/tmp") / "krvn-window-bench.mark";

  struct Contender {
    std::string name;
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Contender> contenders = {
      {"launcher", launcher, {}}, {"bare-cpu", bare, {"--cpu"}}, {"bare-gl", bare, {}}};
  if (!page.empty()) contenders.push_back({"page-cpu", bare, {"--page", page, "--cpu"}});
  std::map<std::string, std::vector<Run>> runs;
  for (int round = 0; round < rounds; ++round) {
    // The order turns every round, so none always starts on a warmer cache.
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const Contender& c = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
      const Run run = measure(c.program, c.args, preload, mark, idle);
      if (run.start_ms < 0) {
        std::fprintf(stderr, "%s: no answer reached its page\n", c.name.c_str());
        return 1;
      }
      std::printf(
          "round %d %-8s: first answer %7.1f ms (CPU %6.0f ms), shown %7.1f ms; idle CPU %6.0f ms; "
          "idle Pss %6.1f MB, Rss %6.1f MB, private %6.1f MB in %d processes\n"
          "  Rss/Pss MB by process: %s\n"
          "  most wakes while idle: %s\n",
          round + 1, c.name.c_str(), run.start_ms, run.cpu_ms, run.shown_ms, run.idle_cpu_ms,
          run.memory.pss_mb, run.memory.rss_mb, run.memory.private_mb, run.memory.processes,
          run.memory.parts.c_str(), run.busiest.c_str());
      std::fflush(stdout);
      runs[c.name].push_back(run);
    }
  }
  fs::remove(mark);

  auto pick = [&](const std::string& name, auto field) {
    std::vector<double> values;
    for (const Run& run : runs[name]) values.push_back(field(run));
    return median(values);
  };
  struct Figure {
    const char* label;
    double (*field)(const Run&);
    const char* unit;
    const char* goal;   // against bare-cpu; none: no ratio
    bool against_page;  // no ratio to page-cpu for the window shown: a bare window shows at once
  };
  const Figure figures[] = {
      {"start to first answer", [](const Run& r) { return r.start_ms; }, "ms", "1.1", true},
      {"CPU to first answer", [](const Run& r) { return r.cpu_ms; }, "ms", nullptr, true},
      {"start to window shown", [](const Run& r) { return r.shown_ms; }, "ms", nullptr, false},
      {"CPU while idle", [](const Run& r) { return r.idle_cpu_ms; }, "ms", "2", true},
      {"idle memory, Pss", [](const Run& r) { return r.memory.pss_mb; }, "MB", "1.1", true},
      {"idle memory, Rss", [](const Run& r) { return r.memory.rss_mb; }, "MB", "1.1", true},
      {"idle memory, private", [](const Run& r) { return r.memory.private_mb; }, "MB", "1.1", true},
  };
  // An idle CPU of 0 ms (under one clock tick) has no ratio.
  auto ratio = [](double a, double b) {
    char text[32] = "-";
    if (b > 0) std::snprintf(text, sizeof text, "%.2fx", a / b);
    return std::string(text);
  };
  std::printf(
      "medians of %d rounds, idle wait %lld s (CPU counted over the last %lld s):\n", rounds,
      static_cast<long long>(idle.count()),
      static_cast<long long>((idle - std::min<std::chrono::seconds>(kSettle, idle / 2)).count()));
  for (const Figure& f : figures) {
    const double ours = pick("launcher", f.field);
    const double cpu = pick("bare-cpu", f.field);
    const double gl = pick("bare-gl", f.field);
    if (!f.goal) {
      std::printf("  %-22s launcher %7.1f %s, bare-cpu %7.1f %s, bare-gl %7.1f %s\n", f.label, ours,
                  f.unit, cpu, f.unit, gl, f.unit);
    } else {
      std::printf(
          "  %-22s launcher %7.1f %s, bare-cpu %7.1f %s, bare-gl %7.1f %s; ratio %s bare-cpu "
          "(goal <= %s), %s bare-gl\n",
          f.label, ours, f.unit, cpu, f.unit, gl, f.unit, ratio(ours, cpu).c_str(), f.goal,
          ratio(ours, gl).c_str());
    }
    if (page.empty()) continue;
    const double with_page = pick("page-cpu", f.field);
    if (!f.against_page) {
      std::printf("  %-22s page-cpu %7.1f %s\n", "", with_page, f.unit);
      continue;
    }
    std::printf("  %-22s page-cpu %7.1f %s; launcher %s page-cpu, page-cpu %s bare-cpu\n", "",
                with_page, f.unit, ratio(ours, with_page).c_str(), ratio(with_page, cpu).c_str());
  }
  return 0;
}
