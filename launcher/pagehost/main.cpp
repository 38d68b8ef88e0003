// krvn-pagehost: the launcher's backend, dispatcher, command table and embedded page on the
// headless shell, driven through line-delimited JSON on stdin/stdout. A browser test serves the
// page from it and forwards the page's calls, so it runs against the real backend without any
// network listener. One request per line:
//   {"id":1,"cmd":"get_settings","args":{}}      -> {"id":1,"ok":...} or {"id":1,"err":...}
//   {"id":2,"asset":"/index.html"}               -> {"id":2,"status":200,"type":...,"csp":...,
//                                                    "body":"<base64>"}
//   {"id":3,"window":"main"}                     -> {"id":3,"visible":false,...}
//   {"id":4,"bridge":true}                       -> {"id":4,"script":"..."}
//   {"id":5,"loaded":true}                       -> {"id":5}  the browser finished loading the
//                                                    page ("loaded":"<why>" when it failed)
// The window's show fallback is armed by that report, as the real window's is by its load, so a
// browser slow to start never counts against the page.
// Events the backend sends to the page come as {"event":name,"payload":...}. End of input ends
// the host.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "common/base64.hpp"
#include "core/context.hpp"
#include "core/runtime.hpp"
#include "shell/core.hpp"
#include "shell/headless.hpp"

namespace krvn::shell {
std::string_view bridge_script();
}

namespace {

using krvn::common::Json;
using krvn::common::OrderedJson;
using namespace std::chrono_literals;

std::mutex out_mutex;

void send(const OrderedJson& line) {
  const std::string text = krvn::shell::page_text(line);
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

OrderedJson answer_asset(const krvn::shell::AppContext& context, const Json& id,
                         const std::string& path) {
  OrderedJson out{{"id", id}};
  auto served = krvn::shell::serve_asset(context, path);
  if (!served) {
    out["status"] = 404;
    out["error"] = served.error();
    return out;
  }
  out["status"] = 200;
  out["type"] = served->mime_type;
  out["csp"] = served->csp;
  out["body"] = krvn::common::encode_base64(served->bytes);
  return out;
}

}  // namespace

int main() {
  const krvn::shell::AppContext served = krvn::app_context(krvn::embedded_assets());
  auto started = krvn::shell::HeadlessApp::start(krvn::make_builder(),
                                                 krvn::app_context(krvn::embedded_assets()),
                                                 {.page_load_told = true});
  if (!started) {
    std::fprintf(stderr, "krvn-pagehost: %s\n", started.error().c_str());
    return 1;
  }
  auto& app = **started;
  std::atomic<bool> done{false};
  std::thread events([&] {
    std::size_t seen = 0;
    while (!done) {
      if (!app.wait_for_events(seen + 1, 50ms)) continue;
      auto all = app.events();
      for (; seen < all.size(); ++seen) {
        send(OrderedJson{{"event", all[seen].name}, {"payload", all[seen].payload}});
      }
    }
  });
  send(OrderedJson{{"ready", true}});

  std::vector<std::thread> calls;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id")) {
      send(OrderedJson{{"error", "not a request: " + line}});
      continue;
    }
    const Json id = request["id"];
    if (request.contains("asset")) {
      send(answer_asset(served, id, request["asset"].get<std::string>()));
    } else if (request.contains("window")) {
      const auto w = app.window(request["window"].get<std::string>());
      send(OrderedJson{{"id", id}, {"exists", w.exists}, {"visible", w.visible},
                       {"minimized", w.minimized}});
    } else if (request.contains("loaded")) {
      const Json& loaded = request["loaded"];
      app.page_loaded("main", loaded == true, loaded.is_string() ? loaded.get<std::string>() : "");
      send(OrderedJson{{"id", id}});
    } else if (request.contains("bridge")) {
      send(OrderedJson{{"id", id}, {"script", std::string(krvn::shell::bridge_script())}});
    } else if (request.contains("cmd")) {
      calls.emplace_back([&app, id, cmd = request["cmd"].get<std::string>(),
                          args = request.value("args", Json::object())] {
        auto answer = app.invoke_text(cmd, args, {.timeout = 60s});
        OrderedJson out{{"id", id}};
        if (answer) {
          out["ok"] = OrderedJson::parse(*answer);
        } else {
          out["err"] = OrderedJson::parse(answer.error());
        }
        send(out);
      });
    }
  }
  for (auto& call : calls) call.join();
  done = true;
  events.join();
  started->reset();
  // As the launcher ends: a job still at work (a manifest being hashed) must not meet the
  // static objects and the libraries' clean-up that exit runs.
  krvn::runtime::shutdown();
  return krvn::runtime::finish(0);
}
