#pragma once
// The inspector's API bodies: captured requests as JSON. Pure functions, so tests check
// the exact text.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/inspect/capture_store.hpp"

namespace quillmoor::gateway {

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 become \u00XX,
// so the text is always valid JSON whatever the request carried.
std::string jsonString(std::string_view text);

std::string base64(std::string_view bytes);

// "2026-12-19T17:10:00.123Z": RFC 3339 in UTC, to the millisecond.
std::string rfc3339(std::chrono::system_clock::time_point time);

// The fields of the list: id, tunnel, method, host, path, status, startedAt, durationMs,
// requestBytes, responseBytes, visitor, replayOf.
std::string summaryJson(const CapturedRequest& request);

// The summary's fields and the heads and bodies.
std::string detailJson(const CapturedRequest& request);

// {"requests": [...]}, in the order given.
std::string listJson(const std::vector<const CapturedRequest*>& requests);

// {"error": "..."}: how every API refusal says why.
std::string errorJson(std::string_view message);

}  // namespace quillmoor::gateway
