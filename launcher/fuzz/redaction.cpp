// The report's redaction against an oracle: a log is built from the fuzzer's bytes with secrets
// planted in it (held tokens in the clear, percent-encoded, escaped or broken across a line; a
// token known only by its mark; the login in any case; values after keys in every quoting and
// separator; authorization headers, cookies, URL credentials, home folders, addresses), and the
// run fails when any planted secret, or a run of 6 of its characters, survives the redaction.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "driver.hpp"
#include "game/redact.hpp"

// Named: the targets are compiled many to a unit, and their anonymous helpers share names.
namespace redaction_fuzz {

constexpr std::size_t kRun = 6;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : next() % n; }
  std::string raw(std::size_t most) {
    const std::size_t n = std::min(most, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Secrets are made of capitals and digits (and, for tokens, what needs escaping); the text
// around them is the fuzzer's.
std::string secret_of(Bytes& in, std::size_t length, std::string_view extra = {}) {
  static constexpr std::string_view kBase = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string alphabet = std::string(kBase) + std::string(extra);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[in.pick(alphabet.size())]);
  return out;
}

std::string distinct_secret_of(Bytes& in, std::size_t length, std::string_view extra = {}) {
  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" + std::string(extra);
  std::string out;
  for (std::size_t i = 0; i < length && !alphabet.empty(); ++i) {
    const std::size_t at = in.pick(alphabet.size());
    out.push_back(alphabet[at]);
    alphabet.erase(at, 1);
  }
  return out;
}

std::string percent_encoded(Bytes& in, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF0123456789abcdef";
  const bool lower = in.next() & 1;
  std::string out;
  for (const char c : s) {
    const bool special = c == '/' || c == '+' || c == '=';
    if (special || (in.next() & 1)) {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[(b >> 4) + (lower ? 16 : 0)]);
      out.push_back(kHex[(b & 15) + (lower ? 16 : 0)]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string json_escaped(Bytes& in, std::string_view s, int times) {
  std::string out(s);
  for (int t = 0; t < times; ++t) {
    std::string next;
    for (const char c : out) {
      if (c == '/' || c == '"' || c == '\\') {
        next.push_back('\\');
        next.push_back(c);
      } else if (t == 0 && (in.next() % 4) == 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        next += "\\u00";
        next.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        next.push_back(kHex[static_cast<unsigned char>(c) & 15]);
      } else {
        next.push_back(c);
      }
    }
    out = std::move(next);
  }
  return out;
}

std::string wrapped(Bytes& in, std::string_view s) {
  const std::size_t at = 1 + in.pick(s.size() - 1);
  std::string out(s.substr(0, at));
  out += (in.next() & 1) ? "\r\n" : "\n";
  out.append(in.pick(5), ' ');
  out += s.substr(at);
  return out;
}

std::string random_case(Bytes& in, std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool flip = in.next() & 1;
    if (flip && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (flip && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

struct Planted {
  std::string text;
  bool any_case = false;
};

struct Log {
  std::string text;     // what is redacted
  std::string control;  // the same with every planted secret left out
  std::string others;   // the same with only the held secrets and the login left out
  std::vector<Planted> planted;

  void add(std::string_view s) {
    text += s;
    control += s;
    others += s;
  }
  void plant(std::string_view shown, std::string secret, bool any_case = false,
             bool held = false) {
    text += shown;
    control += '\x01';
    others += held ? std::string_view("\x01") : shown;
    planted.push_back({std::move(secret), any_case});
  }
};

// The text as the held secrets are looked for in it, roughly: line breaks, blanks and
// backslashes out, percent escapes decoded.
std::string loosened(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '\\') continue;
    if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

constexpr std::array<std::string_view, 18> kKeys = {
    "password", "passwd",     "pwd",       "pass",          "secret",     "token",
    "access_token", "refresh_token", "api_key", "apikey",   "key",        "session",
    "sessionid", "sid",       "csrftoken", "client_secret", "X-Api-Key",  "db_password"};
// Keys whose value may follow a blank alone ("password hunter2"); the others need a flag.
bool strong(std::string_view key) {
  const std::string l = krvn::common::ascii_lower(key);
  return l.find("password") != std::string::npos || l.find("passwd") != std::string::npos ||
         l == "pwd" || l.find("secret") != std::string::npos ||
         l.find("token") != std::string::npos;
}

void plant_key_value(Bytes& in, Log& log) {
  std::string key(kKeys[in.pick(kKeys.size())]);
  if (in.next() & 1) key = random_case(in, key);
  const std::string value = secret_of(in, 6 + in.pick(12));
  log.add(" ");
  switch (in.pick(6)) {
    case 0: {  // bare, after any separator
      static constexpr std::array<std::string_view, 6> kSeps = {"=", ": ", " = ", ":", " => ", "="};
      log.add(key);
      log.add(kSeps[in.pick(kSeps.size())]);
      log.plant(value, value);
      log.add(std::string_view("& ,;").substr(in.pick(4), 1));
      break;
    }
    case 1: {  // percent-encoded pair
      log.add(key + "%3D");
      log.plant(value, value);
      log.add((in.next() & 1) ? "%26" : " ");
      break;
    }
    case 2: {  // a blank or a command line flag
      const bool flag = !strong(key) || (in.next() & 1);
      log.add((flag ? "--" : "") + key + " ");
      log.plant(value, value);
      log.add(" ");
      break;
    }
    default: {  // quoted: 'v', "v", \"v\", with blanks, & , and an escaped quote inside
      const int how = static_cast<int>(in.pick(3));
      const std::string quote = how == 0 ? "'" : how == 1 ? "\"" : "\\\"";
      const std::string escaped_quote = how == 0 ? "\\'" : how == 1 ? "\\\"" : "\\\\\\\"";
      std::string shown;
      for (const char c : value) {
        shown.push_back(c);
        switch (in.pick(8)) {
          case 0: shown += ' '; break;
          case 1: shown += '&'; break;
          case 2: shown += ','; break;
          case 3: shown += escaped_quote; break;
          default: break;
        }
      }
      log.add(quote + key + quote + ((in.next() & 1) ? ": " : "=") + quote);
      // Each piece between the added characters is checked on its own.
      log.plant(shown, value.substr(0, 1));
      for (std::size_t i = 0; i + kRun <= shown.size(); ++i) {
        const auto piece = shown.substr(i, kRun);
        if (piece.find_first_of(" &,\\'\"") == std::string::npos) {
          log.planted.push_back({std::string(piece), false});
        }
      }
      log.add(quote);
      break;
    }
  }
  log.add(" ");
}

void plant_form(Bytes& in, Log& log, const std::vector<std::string>& held,
                const std::string& login) {
  switch (in.pick(9)) {
    case 0: {  // a held token in one of the forms a log writes it in
      const std::string& s = held[in.pick(held.size())];
      std::string shown;
      switch (in.pick(5)) {
        case 0: shown = s; break;
        case 1: shown = percent_encoded(in, s); break;
        case 2: shown = json_escaped(in, s, 1); break;
        case 3: shown = json_escaped(in, s, 2); break;
        default: shown = wrapped(in, s); break;
      }
      // An escape of the text before could take in the first character of an encoded form.
      if (shown != s) log.add(" ");
      log.plant(shown, s, false, true);
      if (shown != s) log.add(" ");
      break;
    }
    case 1:
      log.plant(random_case(in, login), login, true, true);
      break;
    case 2:
      plant_key_value(in, log);
      break;
    case 3: {
      static constexpr std::array<std::string_view, 4> kHeads = {
          "Authorization: Basic ", "Proxy-Authorization: Digest ", "authorization: ",
          "Authorization: Bearer "};
      const std::string value = secret_of(in, 8 + in.pick(16), "+/=");
      log.add(std::string("\n") + std::string(kHeads[in.pick(kHeads.size())]));
      log.plant(value, value);
      log.add("\n");
      break;
    }
    case 4: {
      const std::string a = secret_of(in, 8);
      const std::string b = secret_of(in, 8);
      log.add((in.next() & 1) ? "\nCookie: sessionid=" : "\nSet-Cookie: sid=");
      log.plant(a, a);
      log.add("; csrftoken=");
      log.plant(b, b);
      log.add("; Path=/\n");
      break;
    }
    case 5: {
      const std::string user = secret_of(in, 6 + in.pick(6));
      const std::string pass = secret_of(in, 6 + in.pick(6));
      log.add(" http://");
      log.plant(user, user);
      log.add(":");
      log.plant(pass, pass);
      log.add("@127.0.0.1:8080/x ");
      break;
    }
    case 6: {
      static constexpr std::array<std::string_view, 10> kHomes = {
          "C:\\Users\\", "c:/users/", "Z:\\home\\", "Z:\\var\\home\\", "/home/", "/var/home/",
          "/mnt/c/Users/", "/Users/", "%2Fhome%2F", "C%3A%5CUsers%5C"};
      const std::string name = secret_of(in, 6 + in.pick(8));
      log.add(std::string(" ") + std::string(kHomes[in.pick(kHomes.size())]));
      log.plant(name, name);
      log.add((in.next() & 1) ? "\\x " : "/x ");
      break;
    }
    case 7: {
      const std::string local = secret_of(in, 6 + in.pick(8));
      log.add(" ");
      log.plant(local, local);
      log.add((in.next() & 1) ? "@mail.example.com " : "@пример.рф ");
      break;
    }
    default:
      log.add((in.next() & 1) ? "\n" : " ");
      break;
  }
}

std::string lower(std::string_view s) { return krvn::common::ascii_lower(s); }

void one_log(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  // Held secrets and the login are tokens: no character twice, so that no occurrence runs on
  // into the text after it ("AAAA" planted before "Authorization" would take its first letter).
  std::vector<std::string> held;
  for (int i = 0; i < 3; ++i) held.push_back(distinct_secret_of(in, 8 + in.pick(16), "/+=_-."));
  const std::string marked = distinct_secret_of(in, 8 + in.pick(16), "/+=");
  const std::string login = distinct_secret_of(in, 6 + in.pick(6));
  std::vector<std::string> all_held = held;
  all_held.push_back(marked);

  Log log;
  while (!in.empty()) {
    log.add(in.raw(in.pick(12)));
    plant_form(in, log, all_held, login);
  }
  // A held secret or the login that the fuzzer's own text (or another planted value) holds
  // hides a piece of what is around it, a key's first letter say: such an input proves nothing.
  const std::string loose = loosened(log.others);
  for (const auto& h : all_held) {
    if (loose.find(h) != std::string::npos || lower(login).find(lower(h)) != std::string::npos) return;
  }
  if (lower(loose).find(lower(login)) != std::string::npos) return;
  // Nor does one whose own text holds a piece of a planted secret: the secret's hiding may take
  // that piece along or leave it, and either is right.
  const std::string control = krvn::common::lossy_utf8(log.control);
  const std::string control_lower = lower(control);
  for (const auto& p : log.planted) {
    const std::string secret = lower(p.text);
    for (std::size_t i = 0; i + kRun <= secret.size(); ++i) {
      if (control_lower.find(secret.substr(i, kRun)) != std::string::npos) return;
    }
  }
  const auto redactor = krvn::game::make_redactor(login, held, {krvn::game::make_token_mark(marked)});
  const std::string out = krvn::game::redact_log(redactor, log.text);
  // The text is made valid UTF-8 first, and no step may cut a character: the later steps'
  // searches trust their subject to be valid.
  if (krvn::common::lossy_utf8(out) != out) {
    krvn::fuzz::fail("the redaction cut a character\n--- log ---\n" + log.text +
                     "\n--- redacted ---\n" + out);
  }
  const std::string out_lower = lower(out);
  // Texts the redaction writes itself.
  static constexpr std::string_view kOwn =
      "<secret><token><login><email><user><hex><user>:<secret>----- krvn: line withheld -----";
  for (const auto& p : log.planted) {
    const std::string secret = p.any_case ? lower(p.text) : p.text;
    const std::string& where = p.any_case ? out_lower : out;
    const std::string& around = p.any_case ? control_lower : control;
    if (secret.size() < kRun) continue;
    for (std::size_t i = 0; i + kRun <= secret.size(); ++i) {
      const std::string_view run = std::string_view(secret).substr(i, kRun);
      // A run the fuzzer's own text holds, or one the redaction writes, proves nothing.
      if (around.find(run) != std::string::npos || kOwn.find(run) != std::string_view::npos) continue;
      if (where.find(run) != std::string::npos) {
        krvn::fuzz::fail("a planted secret survived: " + std::string(run) + " of " + p.text +
                         "\n--- log ---\n" + log.text + "\n--- redacted ---\n" + out);
      }
    }
  }
}

}  // namespace redaction_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  redaction_fuzz::one_log(data, size);
  return 0;
}
