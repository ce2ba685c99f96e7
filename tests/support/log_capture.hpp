// Every log line, TRACE and up, written while it lives; logging is off again afterwards.
#pragma once

#include "common/log.hpp"

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

class LogCapture {
 public:
  LogCapture() {
    log::Settings s;
    s.filter = log::Filter::parse("trace");
    s.color = false;
    s.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    log::install(std::move(s));
  }
  ~LogCapture() {
    log::Settings s;
    s.filter = log::Filter::parse("off");
    s.sink = [](std::string_view) {};
    log::install(std::move(s));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Everything written, line after line.
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  // Lines holding every one of the given fragments.
  std::vector<std::string> find(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vellumark::testing
