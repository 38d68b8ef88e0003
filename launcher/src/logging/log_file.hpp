// The daily log file: "<prefix>.<UTC date>", opened for appending, switched on the first line
// written after UTC midnight.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace krvn::logging {

// "<prefix>.YYYY-MM-DD" of the UTC date of `time`.
std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

// What the writer thread writes lines to.
class LineTarget {
 public:
  virtual ~LineTarget() = default;
  virtual void write(std::string_view line) = 0;
  virtual void flush() {}
};

class DailyFile final : public LineTarget {
 public:
  // Creates the folder if needed and opens today's file; the error is the cause as text.
  static std::expected<std::unique_ptr<DailyFile>, std::string> open(std::filesystem::path folder,
                                                                     std::string prefix,
                                                                     Clock clock = {});
  ~DailyFile() override;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  void write(std::string_view line) override;
  void flush() override;

  // The file lines currently go to.
  const std::filesystem::path& current_path() const { return path_; }

 private:
  DailyFile(std::filesystem::path folder, std::string prefix, Clock clock);
  std::chrono::system_clock::time_point now() const;
  std::expected<void, std::string> open_for(std::chrono::sys_days day);

  std::filesystem::path folder_;
  std::string prefix_;
  Clock clock_;
  std::chrono::sys_days day_{};
  std::filesystem::path path_;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace krvn::logging
