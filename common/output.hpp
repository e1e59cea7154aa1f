#pragma once
// The screen and the logger. Every call is one write(2) of its whole text, so
// rows and log lines from concurrent streams never mix.
#include <ctime>
#include <string>
#include <string_view>

namespace quillmoor {

// Writes to a connection whose peer has gone must fail with an error, not end the process
// (splice has no MSG_NOSIGNAL), so SIGPIPE is ignored; a print to a standard output or
// error whose reader has gone still ends the process by SIGPIPE, as by default.
void ignorePipeSignalExceptOnOutput();

// Standard output; the outcome is ignored, as a screen cannot report it anywhere.
void printOut(std::string_view text);
void printErr(std::string_view text);

// "YYYY/MM/DD HH:MM:SS message", with a line feed added unless the message ends in one.
std::string logLineText(const std::tm& localTime, std::string_view message);

// logLineText for a moment given in seconds, in the machine's local time: what logLine writes.
std::string logLineAt(std::time_t now, std::string_view message);
// The same line appended to `out`, for a writer that gathers lines.
void appendLogLine(std::string& out, std::time_t now, std::string_view message);

// A time-stamped line on standard error, in the machine's local time.
void logLine(std::string_view message);

// Logs the message and ends the process at once with status 1: no clean-up runs.
[[noreturn]] void fatal(std::string_view message);

// Ends the process at once, without destructors or waiting for any task or thread.
[[noreturn]] void exitNow(int status);

}  // namespace quillmoor
