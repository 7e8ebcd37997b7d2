/*
 * Parses multipart/form-data bodies incrementally as a state machine. Feed appends each piece to
 * buf_ and calls Step again and again; Step consumes from pos_ and moves through kStart,
 * kAfterBoundary, kHeaders and kBody until it can make no progress. Bytes that cannot be decided
 * yet stay in buf_ for the next Feed. HeaderLine fills part_ for the current part, and the
 * receiver is called at each part's start, with its data, and at its end. Finish must follow the
 * last Feed to check that the closing boundary arrived.
 */
#include "zelvaned/multipart.h"

#include <algorithm>
#include <cctype>

namespace ostrel::zelvaned {

namespace {
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  // Control characters, space, DEL and every non-ASCII byte are refused, as are the listed
  // separators.
  if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Parses the parameters after the first ";" of a header value into
// (name, value) pairs: value is a token or a quoted string with backslash
// escapes. Calls fn for each; false on a syntax error.
template <class Fn>
bool ForEachParam(std::string_view s, Fn fn) {
  // i walks s; each round expects ";", a token name, "=", then a quoted string or a token value.
  // White space after the last parameter is allowed, since reaching the end after skipSpace
  // returns true.
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  };
  while (true) {
    skipSpace();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    i++;
    skipSpace();
    size_t start = i;
    while (i < s.size() && IsTokenChar(s[i])) i++;
    std::string name(s.substr(start, i - start));
    if (name.empty()) return false;
    skipSpace();
    if (i == s.size() || s[i] != '=') return false;
    i++;
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      i++;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // A backslash takes the next byte literally. A backslash as the very last byte is kept as
        // content, and the quote is then left unclosed, so the parse fails.
        if (c == '\\' && i < s.size()) {
          value += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
    } else {
      size_t vs = i;
      while (i < s.size() && IsTokenChar(s[i])) i++;
      value = std::string(s.substr(vs, i - vs));
      if (value.empty()) return false;
    }
    // Names are lowered so that "Name" and "name" match; values keep their case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    fn(name, value);
  }
}

bool IsBoundaryChar(char c) {
  // Letters, digits and the listed punctuation, space included, may appear; BoundaryOf separately
  // refuses a trailing space.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}
}  // namespace

std::string MultipartReader::BoundaryOf(std::string_view contentType, std::string* reason) {
  size_t semi = contentType.find(';');
  // substr(0, npos) takes the whole text when there is no ";", so a bare "multipart/form-data"
  // passes this check and then fails for lack of a boundary.
  if (!IEquals(Trim(contentType.substr(0, semi)), "multipart/form-data")) {
    *reason = "Content-Type is not multipart/form-data";
    return "";
  }
  std::string boundary;
  bool ok = semi != std::string_view::npos && ForEachParam(contentType.substr(semi), [&](const std::string& n,
                                                                                         const std::string& v) {
              // If boundary is given twice, the last one wins.
              if (n == "boundary") boundary = v;
            });
  if (!ok || boundary.empty()) {
    *reason = "no boundary in Content-Type";
    return "";
  }
  // With at most 70 bytes, the test's 60-byte boundary passes and a 71-byte one is refused.
  if (boundary.size() > 70 || boundary.back() == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar)) {
    *reason = "invalid multipart boundary";
    return "";
  }
  return boundary;
}

MultipartReader::MultipartReader(std::string boundary, PartReceiver* receiver)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), receiver_(receiver) {}

bool MultipartReader::Fail(std::string reason) {
  state_ = State::kFailed;
  error_ = std::move(reason);
  return false;
}

bool MultipartReader::Feed(const char* data, size_t n) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kEpilogue) return true;  // whatever follows the close is ignored
  buf_.append(data, n);
  bool progressed = true;
  while (progressed) {
    progressed = false;
    if (!Step(&progressed)) {
      // Step can return false because the receiver refused, without calling Fail. Setting kFailed
      // here makes later Feeds refuse as well, while error_ stays empty.
      state_ = State::kFailed;
      return false;
    }
  }
  // Consumed bytes are dropped after each Feed, so buf_ keeps only what is still undecided: a
  // partial header line, or up to delimiter_.size() - 1 bytes that may start a delimiter.
  buf_.erase(0, pos_);
  pos_ = 0;
  return true;
}

bool MultipartReader::Finish() {
  if (state_ == State::kFailed) return false;
  if (state_ != State::kEpilogue) return Fail("body ends before the closing boundary");
  return true;
}

// One step of the state machine over buf_ from pos_; sets *progressed when it
// consumed input or changed state, returns false on failure.
bool MultipartReader::Step(bool* progressed) {
  std::string_view in(buf_.data() + pos_, buf_.size() - pos_);
  switch (state_) {
    case State::kStart:
      if (in.size() < dashBoundary_.size()) {
        // A short prefix of the opening is accepted while it matches, e.g. "--01" of "--0123...",
        // so a body split inside its first boundary still parses. Any preamble fails.
        if (dashBoundary_.compare(0, in.size(), in) != 0) return Fail("body does not open with the boundary");
        return true;
      }
      if (in.substr(0, dashBoundary_.size()) != dashBoundary_) return Fail("body does not open with the boundary");
      pos_ += dashBoundary_.size();
      state_ = State::kAfterBoundary;
      paddingSeen_ = false;
      *progressed = true;
      return true;

    case State::kAfterBoundary:
      // Spaces and tabs after a boundary are transport padding. After padding, "--" is not taken
      // as the close and falls through to the CRLF check.
      while (!in.empty() && (in[0] == ' ' || in[0] == '\t')) {
        in.remove_prefix(1);
        pos_++;
        paddingSeen_ = true;
      }
      // Two bytes are needed to tell "--" from CRLF; fewer wait for the next Feed.
      if (in.size() < 2) return true;
      if (in[0] == '-' && in[1] == '-' && !paddingSeen_) {
        // A close directly after the opening boundary means the form has no part at all.
        if (parts_ == 0) return Fail("form has no parts");
        pos_ += 2;
        state_ = State::kEpilogue;
        *progressed = true;
        return true;
      }
      if (in[0] != '\r' || in[1] != '\n') return Fail("boundary line not ended by CRLF");
      pos_ += 2;
      // parts_ counts every part started, so the 257th is refused.
      if (++parts_ > kMaxParts) return Fail("too many parts");
      part_ = PartHeader();
      headerBytes_ = 0;
      dispositionSeen_ = false;
      state_ = State::kHeaders;
      *progressed = true;
      return true;

    case State::kHeaders: {
      size_t eol = in.find("\r\n");
      if (eol == std::string_view::npos) {
        // Checked even without a complete line, so a header that never ends cannot grow buf_ much
        // beyond the limit.
        if (headerBytes_ + in.size() > kMaxHeaderBytes) return Fail("part header too long");
        return true;
      }
      // Each line counts with its CRLF, including the blank line that ends the headers.
      headerBytes_ += eol + 2;
      if (headerBytes_ > kMaxHeaderBytes) return Fail("part header too long");
      std::string_view line = in.substr(0, eol);
      pos_ += eol + 2;
      *progressed = true;
      if (!line.empty()) return HeaderLine(line);
      if (!dispositionSeen_) return Fail("part without Content-Disposition");
      state_ = State::kBody;
      // A receiver refusal returns false without Fail, leaving error_ empty.
      if (!receiver_->OnPartBegin(part_)) return false;
      return true;
    }

    case State::kBody: {
      size_t at = in.find(delimiter_);
      if (at == std::string_view::npos) {
        // Hand on everything that cannot be the start of a delimiter.
        size_t keep = std::min(in.size(), delimiter_.size() - 1);
        size_t give = in.size() - keep;
        if (give > 0) {
          pos_ += give;
          if (!receiver_->OnPartData(in.data(), give)) return false;
        }
        return true;
      }
      // An empty part makes no OnPartData call, only OnPartBegin and OnPartEnd.
      if (at > 0 && !receiver_->OnPartData(in.data(), at)) return false;
      pos_ += at + delimiter_.size();
      if (!receiver_->OnPartEnd()) return false;
      state_ = State::kAfterBoundary;
      paddingSeen_ = false;
      *progressed = true;
      return true;
    }

    case State::kEpilogue:
      // Everything after the close is epilogue and is consumed unseen.
      pos_ = buf_.size();
      return true;

    case State::kFailed:
      return false;
  }
  return false;
}

bool MultipartReader::HeaderLine(std::string_view line) {
  // A line that starts with white space would continue the previous header; such folding is
  // refused.
  if (line[0] == ' ' || line[0] == '\t') return Fail("folded part header");
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("malformed part header");
  std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Fail("malformed part header");
  std::string_view value = Trim(line.substr(colon + 1));
  // Header names match in any case. Headers other than these two are accepted and ignored.
  if (IEquals(name, "Content-Disposition")) {
    if (dispositionSeen_) return Fail("two Content-Disposition headers in one part");
    dispositionSeen_ = true;
    size_t semi = value.find(';');
    // The disposition type must be form-data, in any case. Parameters are required because a name
    // is.
    if (!IEquals(Trim(value.substr(0, semi)), "form-data")) return Fail("part disposition is not form-data");
    bool hasName = false;
    bool ok = semi != std::string_view::npos &&
              ForEachParam(value.substr(semi), [&](const std::string& n, const std::string& v) {
                if (n == "name") {
                  part_.name = v;
                  hasName = true;
                } else if (n == "filename") {
                  part_.filename = v;
                  part_.hasFilename = true;
                }
              });
    if (!ok) return Fail("malformed Content-Disposition");
    if (!hasName) return Fail("part without a name");
  } else if (IEquals(name, "Content-Type")) {
    part_.hasContentType = true;
    // The value is stored as given; FormUpload checks it with ValidMimeType before storing.
    part_.contentType = std::string(value);
  }
  return true;
}

}  // namespace ostrel::zelvaned
