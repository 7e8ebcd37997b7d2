// The result records of the status queries, with their JSON form. Lists are
// always JSON arrays, possibly empty, never null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ostrel::api {

// The keys waiting in a task's queue.
struct WaitingTasks {
  int64_t Len = 0;                 // "len": how many keys wait
  std::vector<std::string> Queue;  // "queue": the first of them, oldest first, at most 100
};

// What a task is doing.
struct InfoRet {
  std::string Name;                // "name"
  std::vector<std::string> Doing;  // "doing": the key in progress, or empty
  WaitingTasks Waiting;            // "waiting"
};

// The state of one key: "waiting", "doing", "404" or "ok".
struct QueryRet {
  std::string Name;    // "name"
  std::string Status;  // "status"
};

// Members in declaration order with ordered_json; a missing member decodes
// as empty.
template <class J>
void to_json(J& j, const WaitingTasks& v) {
  j = J{{"len", v.Len}, {"queue", v.Queue}};
}
template <class J>
void from_json(const J& j, WaitingTasks& v) {
  if (j.contains("len")) j.at("len").get_to(v.Len);
  if (j.contains("queue")) j.at("queue").get_to(v.Queue);
}

template <class J>
void to_json(J& j, const InfoRet& v) {
  j = J{{"name", v.Name}, {"doing", v.Doing}, {"waiting", v.Waiting}};
}
template <class J>
void from_json(const J& j, InfoRet& v) {
  if (j.contains("name")) j.at("name").get_to(v.Name);
  if (j.contains("doing")) j.at("doing").get_to(v.Doing);
  if (j.contains("waiting")) j.at("waiting").get_to(v.Waiting);
}

template <class J>
void to_json(J& j, const QueryRet& v) {
  j = J{{"name", v.Name}, {"status", v.Status}};
}
template <class J>
void from_json(const J& j, QueryRet& v) {
  if (j.contains("name")) j.at("name").get_to(v.Name);
  if (j.contains("status")) j.at("status").get_to(v.Status);
}

}  // namespace ostrel::api
