#pragma once
// The daily log file as an output of the logger: one lock serialises its lines.

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "logging/daily_log_writer.h"

namespace quarn::logging {

class DailyLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit DailyLogSink(std::filesystem::path dir, LogClock clock = LogClock::system())
        : m_writer(std::move(dir), std::move(clock)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        m_writer.write(std::string_view(line.data(), line.size()));
    }
    void flush_() override { m_writer.flush(); }

private:
    DailyLogWriter m_writer;
};

}  // namespace quarn::logging
