/*
 * Finds request types in the kRequests table by id, enum value or name, scanning it from the start
 * each time.
 */
#include "storage_service/protocol.h"

#include <stdexcept>

namespace storage_service {

// Null for an unknown id, where Info throws instead; the result points into kRequests.
const RequestInfo* FindRequest(uint64_t typeId) {
  for (const auto& r : kRequests)
    if (r.typeId == typeId) return &r;
  return nullptr;
}

const RequestInfo& Info(RequestType type) {
  for (const auto& r : kRequests)
    if (r.type == type) return r;
  throw std::invalid_argument("not a request type");
}

uint64_t TypeId(RequestType type) { return Info(type).typeId; }

const char* TypeName(RequestType type) {
  // Any and Connection are answered without the table, so Info cannot throw for them.
  if (type == RequestType::Any) return "Any";
  if (type == RequestType::Connection) return "Connection";
  return Info(type).name;
}

std::optional<RequestType> ParseTypeName(std::string_view name) {
  if (name == "Any") return RequestType::Any;
  for (const auto& r : kRequests)
    if (name == r.name) return r.type;
  return std::nullopt;
}

}  // namespace storage_service
