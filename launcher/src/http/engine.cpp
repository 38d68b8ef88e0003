#include "http/engine.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "http/redirect.hpp"
#include "http/transfer.hpp"
#include "logging/logging.hpp"

namespace krvn::http {

namespace {

// The HTTP layer's own lines, at warn by default like any HTTP layer.
constexpr std::string_view kEngineTarget = logging::kHttpTarget;
constexpr int kLongestWait = 24 * 60 * 60 * 1000;  // ms

Error cancelled_error() { return Error{Error::Kind::Cancelled, "request cancelled", {}}; }

struct Add {
  std::unique_ptr<Transfer> transfer;
};
struct Cancel {
  std::uint64_t id;
};
struct Resume {
  std::uint64_t id;
};
using Command = std::variant<Add, Cancel, Resume>;

}  // namespace

class Engine::Impl {
 public:
  explicit Impl(CURLM* multi) : multi_(multi) {
    thread_ = std::thread([this] { run(); });
  }

  ~Impl() {
    stop();
    curl_multi_cleanup(multi_);
  }

  // Ends the thread and every transfer; whoever still waits learns that the request will not
  // complete. After it no transfer starts and nothing is delivered any more.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& command : commands_) {
      if (auto* add = std::get_if<Add>(&command))
        deliver_result(*add->transfer, std::unexpected(cancelled_error()));
    }
    commands_.clear();
    for (auto& [id, transfer] : transfers_) fail_quietly(*transfer);
    transfers_.clear();
    active_.store(0);
  }

  std::uint64_t start(std::unique_ptr<Transfer> transfer) {
    const std::uint64_t id = next_id_.fetch_add(1);
    transfer->id = id;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        deliver_result(*transfer, std::unexpected(cancelled_error()));
        return id;
      }
      active_.fetch_add(1);
      commands_.emplace_back(Add{std::move(transfer)});
    }
    curl_multi_wakeup(multi_);
    return id;
  }

  void post(Command command) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  std::size_t active() const { return active_.load(); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "krvn-http");
    // A peer that closes early must give EPIPE here, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    for (;;) {
      std::deque<Command> batch;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        batch.swap(commands_);
      }
      for (auto& command : batch) apply(std::move(command));
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_finished();
      const int wait = release_holds();
      // curl shortens the wait to its own next deadline (connect, low-speed and whole-request
      // limits); with nothing to do the thread sleeps until a socket or a wake-up stirs it.
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
  }

  void apply(Command command) {
    if (auto* add = std::get_if<Add>(&command)) {
      Transfer& t = *add->transfer;
      const std::uint64_t id = t.id;
      if (const auto total = t.timeouts().total) t.deadline = SteadyClock::now() + *total;
      transfers_.emplace(id, std::move(add->transfer));
      begin_hop(t);
    } else if (auto* cancel = std::get_if<Cancel>(&command)) {
      auto it = transfers_.find(cancel->id);
      if (it == transfers_.end()) return;
      detach(*it->second);
      KRVN_DEBUG(kEngineTarget, "http: {} {} cancelled", method_name(it->second->request.method),
                 it->second->request.url);
      erase(it->first);
    } else if (auto* resume = std::get_if<Resume>(&command)) {
      auto it = transfers_.find(resume->id);
      if (it == transfers_.end()) return;
      Transfer& t = *it->second;
      if (t.pending_final) {
        end_stream(t, *t.pending_final);
        return;
      }
      if (t.paused && t.easy != nullptr) {
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
    }
  }

  // Lets the transfers whose receiver's pause is over go on; gives how long the thread may
  // sleep before the next pause ends (no time at all when one went on).
  int release_holds() {
    int wait = kLongestWait;
    const auto now = SteadyClock::now();
    // curl hands the kept piece over inside curl_easy_pause; a refusal there ends the
    // transfer here, as it would in curl_multi_perform.
    std::vector<std::pair<std::uint64_t, CURLcode>> refused;
    for (auto& [id, transfer] : transfers_) {
      Transfer& t = *transfer;
      if (!t.held || t.easy == nullptr) continue;
      if (!t.hold_until || now >= *t.hold_until) {
        t.held = false;
        t.hold_until.reset();
        if (const CURLcode code = curl_easy_pause(t.easy, CURLPAUSE_CONT); code != CURLE_OK) {
          refused.emplace_back(id, code);
        }
        wait = 0;
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.hold_until - now);
      wait = std::min(wait, static_cast<int>(left.count()));
    }
    for (const auto& [id, code] : refused) {
      if (auto it = transfers_.find(id); it != transfers_.end()) done(*it->second, code);
    }
    return wait;
  }

  void begin_hop(Transfer& t) {
    auto prepared = prepare_hop(t);
    if (!prepared) return finish(t, std::unexpected(std::move(prepared.error())));
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
      return finish(t, std::unexpected(Error{Error::Kind::Build, "cannot start request", {}}));
    }
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
      auto* t = static_cast<Transfer*>(user);
      const CURLcode code = message->data.result;
      // `message` is invalid once the handle leaves the multi handle.
      done(*t, code);
    }
  }

  void done(Transfer& t, CURLcode code) {
    if (code != CURLE_OK) {
      if (t.body_refused) {
        return finish(t, Response{t.status, std::move(t.headers), {}, t.request.url});
      }
      if (t.body_too_large) return finish(t, std::unexpected(body_too_large_error(t)));
      if (t.sink_stopped) {
        return finish(t, std::unexpected(Error{
                             Error::Kind::Aborted, "the body receiver stopped the transfer", {}}));
      }
      return finish(t, std::unexpected(transfer_error(t, code)));
    }
    if (t.following) return follow(t);
    finish(t, Response{t.status, std::move(t.headers), std::move(t.body), t.request.url});
  }

  void follow(Transfer& t) {
    const std::string location(find_header(t.headers, "location").value_or(""));
    auto target = redirect_target(t.request.url, location);
    if (!target) return finish(t, std::unexpected(std::move(target.error())));
    if (++t.redirects > t.options.max_redirects) {
      return finish(t, std::unexpected(Error{
                           Error::Kind::Redirect,
                           fmt::format("error following redirect for url ({}): too many redirects",
                                       t.request.url),
                           {}}));
    }
    if (auto allowed = check_body_may_follow(t.request, t.status, *target); !allowed) {
      return finish(t, std::unexpected(std::move(allowed.error())));
    }
    if (!same_origin(t.request.url, *target)) strip_credentials(t.request);
    rewrite_for_redirect(t.request, t.status);
    KRVN_DEBUG(kEngineTarget, "http: {} redirects to {}", t.request.url, *target);
    detach(t);
    t.request.url = std::move(*target);
    begin_hop(t);
  }

  // Ends a transfer with its outcome: the whole answer, the end of a streamed body or an error.
  void finish(Transfer& t, HttpResult<Response> outcome) {
    detach(t);
    if (outcome) {
      KRVN_DEBUG(kEngineTarget, "http: {} {} -> {}", method_name(t.request.method), t.request.url,
                 outcome->status);
    } else {
      KRVN_DEBUG(kEngineTarget, "http: {} {} failed: {}", method_name(t.request.method), t.request.url,
                 outcome.error().text);
    }
    if (t.streaming && t.head_delivered) {
      Chunk last = outcome ? Chunk(std::nullopt) : Chunk(std::unexpected(outcome.error()));
      end_stream(t, last);
    } else {
      // Out of the books before the waiter wakes, so it never sees its own transfer as active.
      const auto owned = take(t.id);
      deliver_result(t, std::move(outcome));
    }
  }

  // Offers a stream's last piece. A reader that is behind gets it when it asks for more.
  void end_stream(Transfer& t, Chunk& last) {
    auto owned = take(t.id);
    if (offer_chunk(t, last)) return;
    if (!t.pending_final || &*t.pending_final != &last) t.pending_final = std::move(last);
    active_.fetch_add(1);
    transfers_.emplace(t.id, std::move(owned));
  }

  void detach(Transfer& t) {
    if (t.easy != nullptr) curl_multi_remove_handle(multi_, t.easy);
    release_hop(t);
  }

  void erase(std::uint64_t id) { take(id); }

  std::unique_ptr<Transfer> take(std::uint64_t id) {
    auto node = transfers_.extract(id);
    if (node.empty()) return nullptr;
    active_.fetch_sub(1);
    return std::move(node.mapped());
  }

  void fail_quietly(Transfer& t) {
    detach(t);
    if (t.streaming && t.head_delivered) {
      t.delivery->chunks.try_send(asio::error_code{}, Chunk(std::unexpected(cancelled_error())));
    } else {
      deliver_result(t, std::unexpected(cancelled_error()));
    }
  }

  CURLM* multi_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::size_t> active_{0};
  // Engine thread only.
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
};

HttpResult<std::shared_ptr<Engine>> Engine::create() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return std::unexpected(
        Error{Error::Kind::Build,
              fmt::format("cannot start the HTTP client: {}", curl_easy_strerror(global)),
              {}});
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(
        Error{Error::Kind::Build, "cannot start the HTTP client: no multi handle", {}});
  }
  return std::shared_ptr<Engine>(new Engine(std::make_unique<Impl>(multi)));
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::size_t Engine::active() const { return impl_->active(); }

void Engine::stop() { impl_->stop(); }

std::uint64_t Engine::start(Request request, ClientOptions options,
                            std::shared_ptr<Delivery> delivery, bool streaming) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->options = std::move(options);
  transfer->delivery = std::move(delivery);
  transfer->streaming = streaming;
  transfer->receiving = transfer->delivery->receiver != nullptr;
  return impl_->start(std::move(transfer));
}

void Engine::cancel(std::uint64_t id) { impl_->post(Cancel{id}); }
void Engine::resume(std::uint64_t id) { impl_->post(Resume{id}); }

HttpResult<std::shared_ptr<Engine>> shared_engine() {
  // Never destroyed: the runtime's workers run until after static destructors, and a task
  // starting a request then would copy a freed pointer. The runtime is made first, so the
  // engine's last deliveries still find it.
  // The exit stops it before the runtime destroys the tasks that wait for its transfers, so
  // that its thread never delivers into a runtime that is going away.
  static const auto& engine = *[] {
    auto* made = new HttpResult<std::shared_ptr<Engine>>((runtime::io(), Engine::create()));
    if (*made) runtime::on_shutdown([weak = std::weak_ptr<Engine>(**made)] {
      if (auto live = weak.lock()) live->stop();
    });
    return made;
  }();
  return engine;
}

}  // namespace krvn::http
