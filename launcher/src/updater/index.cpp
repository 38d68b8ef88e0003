/*
 * Converts the index of installed files between its JSON text and a LocalIndex, and moves it to
 * and from disk. Reading runs from load_index into parse_index, which goes over the text twice: a
 * SAX pass that only looks for repeated members, then a full parse whose values are checked by
 * type. Writing runs from save_index through serialize_index to write_index, and the last two can
 * also be called apart, so the text can be made under a lock and written after it. The functions
 * keep no state between calls and take no lock themselves.
 */
#include "updater/index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "common/fs.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kIndexTarget = "krvn_launcher_lib::updater";

using Json = common::Json;

// nlohmann keeps the last of two equal member names; the index wants a repeated member refused,
// except among the paths of "files", where the later entry wins.
class DuplicateCheck : public nlohmann::json_sax<Json> {
 public:
  // Tells parse_index that the pass stopped at a repeated member and not at a syntax error. It
  // stays empty when the repeated name is itself empty.
  std::string duplicate;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // An object's place decides its flags: the root is checked, the object under the root's "files"
  // is the path map and goes unchecked, and objects directly inside that map are checked. In
  // {"files":{"a":{"size":1,"size":2}}} the third frame is checked, so the second "size" stops the
  // pass. Objects elsewhere get no flag, and their repeats pass.
  bool start_object(std::size_t) override {
    Frame frame;
    if (stack_.empty()) {
      frame.checked = true;
      frame.root = true;
    } else if (stack_.back().root && stack_.back().last_key == "files") {
      frame.files_map = true;
    } else if (stack_.back().files_map) {
      frame.checked = true;
    }
    stack_.push_back(std::move(frame));
    return true;
  }
  bool key(string_t& name) override {
    Frame& top = stack_.back();
    // Stored before the check because start_object reads it from the parent frame to recognise the
    // value of "files".
    top.last_key = name;
    if (top.checked && !top.seen.insert(name).second) {
      duplicate = name;
      // Returning false makes the parser stop, so the first duplicate is the one reported.
      return false;
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return value();
  }
  bool start_array(std::size_t) override {
    // The plain frame hides the parent: without it, an object inside "files": [...] would see the
    // root on top and be taken for the path map.
    stack_.push_back(Frame{});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // The message is dropped here because parse_index gets it from the second parse.
    return false;
  }

 private:
  struct Frame {
    bool root = false;
    bool checked = false;
    bool files_map = false;
    std::string last_key;
    std::set<std::string, std::less<>> seen;
  };
  bool value() { return true; }
  std::vector<Frame> stack_;
};

std::expected<std::vector<std::string>, std::string> string_list(const Json& value,
                                                                 std::string_view name) {
  if (!value.is_array()) return std::unexpected(fmt::format("\"{}\" is not an array", name));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) {
      return std::unexpected(fmt::format("\"{}\" holds a value that is not a string", name));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<LocalFile, std::string> file_entry(const std::string& path, const Json& value) {
  if (!value.is_object()) return std::unexpected(fmt::format("entry {} is not an object", path));
  LocalFile out;
  auto size = value.find("size");
  if (size == value.end()) return std::unexpected(fmt::format("entry {} has no \"size\"", path));
  // The parser stores plain non-negative integers as unsigned; the signed branch admits values
  // such as -0. Numbers written as 1.0 or 1e3 are floats and are refused, as are integers too
  // large for 64 bits, which nlohmann also turns into floats.
  if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0)) {
    return std::unexpected(fmt::format("entry {}: \"size\" is not a non-negative integer", path));
  }
  out.size = size->get<std::uint64_t>();
  auto sha = value.find("sha256");
  if (sha == value.end()) return std::unexpected(fmt::format("entry {} has no \"sha256\"", path));
  if (!sha->is_string()) {
    return std::unexpected(fmt::format("entry {}: \"sha256\" is not a string", path));
  }
  // Kept in the letter case it was written in; index_matches folds the case when it compares.
  out.sha256 = sha->get<std::string>();
  return out;
}

// A string as nlohmann's dump writes it, without its allocations: a save of a large client
// quotes two strings per file while it holds the updater's lock.
void append_quoted(std::string& out, const std::string& text) {
  // Invalid UTF-8 keeps nlohmann's refusal.
  if (!common::is_valid_utf8(text)) {
    // dump throws on invalid UTF-8, and the handler in serialize_index turns that into an error
    // result.
    out += Json(text).dump();
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // for control characters in the test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::expected<LocalIndex, std::string> parse_index(std::string_view text) {
  DuplicateCheck check;
  // The last argument makes the pass strict, so anything but whitespace after the top-level value
  // fails it.
  const bool clean = Json::sax_parse(text, &check, nlohmann::json::input_format_t::json, true);
  if (!check.duplicate.empty()) {
    return std::unexpected(fmt::format("duplicate member \"{}\"", common::lossy_utf8(check.duplicate)));
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Reached when the checking pass stopped but the full parse did not, as with a repeated empty
  // member name.
  if (!clean) return std::unexpected(std::string("invalid JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("the index is not an object"));

  LocalIndex out;
  // A missing version and a null one both leave the field without a value.
  if (auto it = doc.find("version"); it != doc.end()) {
    if (it->is_string()) {
      out.version = it->get<std::string>();
    } else if (!it->is_null()) {
      return std::unexpected(std::string("\"version\" is not a string or null"));
    }
  }
  for (auto [name, field] : {std::pair{"overlays", &out.overlays},
                             std::pair{"target_overlays", &out.target_overlays}}) {
    auto it = doc.find(name);
    // Only absence is let through as an empty list; a null reaches string_list and is refused.
    if (it == doc.end()) continue;
    auto list = string_list(*it, name);
    if (!list) return std::unexpected(list.error());
    *field = std::move(*list);
  }
  if (auto it = doc.find("files"); it != doc.end()) {
    if (!it->is_object()) return std::unexpected(std::string("\"files\" is not an object"));
    for (const auto& [path, value] : it->items()) {
      auto entry = file_entry(path, value);
      if (!entry) return std::unexpected(entry.error());
      out.files[path] = std::move(*entry);
    }
  }
  return out;
}

Result<std::string> serialize_index(const LocalIndex& index) {
  // Written by hand in the exact pretty form: an insertion-ordered JSON object searches its
  // keys on every insert, which made each save quadratic in the number of files.
  std::string out;
  try {
    auto quoted = [&out](const std::string& text) { append_quoted(out, text); };
    auto list = [&](std::string_view name, const std::vector<std::string>& items) {
      // The leading comma relies on "version" having been written before any list.
      out += ",\n  \"";
      out += name;
      out += "\": [";
      for (std::size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        quoted(items[i]);
      }
      // An empty list closes on the same line, as "overlays": [], which is how the pretty form
      // shows it.
      out += items.empty() ? "]" : "\n  ]";
    };
    // A guess of 128 bytes per file, so 1000 files reserve 128064 bytes; longer entries only cost
    // a reallocation.
    out.reserve(64 + index.files.size() * 128);
    out += "{\n  \"version\": ";
    if (index.version) {
      quoted(*index.version);
    } else {
      out += "null";
    }
    list("overlays", index.overlays);
    if (!index.target_overlays.empty()) list("target_overlays", index.target_overlays);
    out += ",\n  \"files\": {";
    bool first = true;
    // The map's order makes equal indexes give identical text.
    for (const auto& [path, file] : index.files) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      quoted(path);
      out += ": {\n      \"size\": ";
      out += std::to_string(file.size);
      out += ",\n      \"sha256\": ";
      quoted(file.sha256);
      out += "\n    }";
    }
    out += index.files.empty() ? "}\n}" : "\n  }\n}";
  } catch (const std::exception& e) {
    return std::unexpected(AppError::other(fmt::format("json: {}", e.what())));
  }
  return out;
}

LocalIndex load_index(const std::filesystem::path& install_dir) {
  std::filesystem::path path = install_dir / kIndexFileName;
  auto bytes = common::read_file(path);
  // Only a missing index leads to the temporary. One that exists but cannot be read or parsed
  // gives the empty index, even with a temporary beside it.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
    // A save cut between its flush and its rename leaves only the flushed temporary.
    std::filesystem::path temp = path;
    temp += ".tmp";
    auto kept = common::read_file(temp);
    if (!kept) return {};
    auto parsed = parse_index(*kept);
    // A temporary that does not parse is passed over without a warning.
    return parsed ? std::move(*parsed) : LocalIndex{};
  }
  if (!bytes) return {};
  auto parsed = parse_index(*bytes);
  if (!parsed) {
    KRVN_WARN(kIndexTarget, "{} is corrupted ({}); starting from empty index",
              common::lossy_utf8(path.string()), parsed.error());
    return {};
  }
  return std::move(*parsed);
}

Result<void> save_index(const LocalIndex& index, const std::filesystem::path& install_dir) {
  auto text = serialize_index(index);
  if (!text) return std::unexpected(text.error());
  return write_index(*text, install_dir);
}

Result<void> write_index(const std::string& text, const std::filesystem::path& install_dir) {
  std::error_code ec;
  std::filesystem::create_directories(install_dir, ec);
  // The error code is tested and not the return value, which is false as well when the folder
  // already exists.
  if (ec) return std::unexpected(AppError::io(common::os_error_text(ec)));
  // The suffix must stay the one load_index appends, or an interrupted save would no longer be
  // found.
  auto written = common::atomic_write(install_dir / kIndexFileName, text, ".tmp");
  if (!written) return std::unexpected(AppError::io(written.error()));
  return {};
}

bool index_matches(const std::map<std::string, LocalFile>& files, const api::ManifestFile& file) {
  auto it = files.find(file.path);
  if (it == files.end()) return false;
  if (it->second.size != file.size) return false;
  // Compared without lower-cased copies: a plan or a status answer asks once per client file.
  const std::string& a = it->second.sha256;
  const std::string& b = file.sha256;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The length test has to come first: std::equal is given no end for b and would read past a
  // shorter one. "AB12" matches "ab12".
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::uint64_t index_total_size(const LocalIndex& index) {
  std::uint64_t total = 0;
  for (const auto& [path, file] : index.files) total += file.size;
  return total;
}

}  // namespace krvn::updater
