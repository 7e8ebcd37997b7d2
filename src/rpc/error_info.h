// The error value of a failed service reply: the service's message, request
// id, log details and the HTTP status. Callers recognise the service's own
// codes by err.As<rpc::ErrorInfo>()->Code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "rpc/transport.h"

namespace ostrel::rpc {

class ErrorInfo : public ErrorImpl {
 public:
  std::string Err;    // "error": the service's message, empty when it sent none
  std::string Reqid;  // "reqid": the first X-Reqid reply header
  std::optional<std::vector<std::string>> Details;  // "details": every X-Log reply header
  int Code = 0;       // "code": the HTTP status

  // Err, or the standard reason phrase of Code when Err is empty.
  std::string Error() const override;
  bool HasDetail() const override { return true; }
  // The compact JSON form of the record.
  std::string ErrorDetail() const override;
  int HttpCode() const { return Code; }
};

// The standard reason phrase of an HTTP status, or the empty text.
std::string StatusText(int code);

// The ErrorInfo for a reply. For a status above 299 whose reply announces a
// body and whose Content-Type is exactly "application/json", the message is
// read from the body's "error" member.
error ResponseError(Response& resp);

}  // namespace ostrel::rpc
