#pragma once
// PHP-FPM probe: asks a pool for its status page over FastCGI (TCP, a
// "[container]" address, or a UNIX socket) and reports the accepted
// connections per second and the process and queue figures.
//
// The FastCGI client is here too: the request builder and the response
// record parser, a state machine fed by whatever pieces the bytes arrive in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "include/fcgi_header.h"
#include "mycustom.h"
#include "vorn_http.h"

struct vorn_mycustom_data_fpm {
  char host[256];
  char socket[256];
  char server[128];
  uint32_t port;
  char status_path[256];
  int ok;
  int in_docker;
  char docker_container_name[128];
  double accepted;  // sample: "accepted conn"; delta: per second
  uint64_t active;
  uint64_t idle;
  uint64_t total;
  uint64_t lqueue;
  uint64_t max_children;
};

// Largest response the probe reads; a status page is well under 1 KiB.
constexpr size_t VORN_FPM_REPLY_CAP = 64u << 10;

// Reads "<id> <host>:<port> <status path>", "<id> [<container>]:<port>
// <path>" or "<id> <word>:<socket path> <path>" (blanks may replace ':'
// and '@') into id and d's configuration fields.
void fpm_parse_conf(const char *conf, char (&id)[256], vorn_mycustom_data_fpm &d);

// Whether the probe can use a configuration text; false with what is wrong
// in why.
bool fpm_check(const char *text, std::string &why);

// Fills the figures from the status page text (CGI headers included), every
// figure the page lacks 0: 1 when it is a status page (it has an "accepted
// conn:" line), else 0.
int fpm_parse_res(std::string_view raw, vorn_mycustom_data_fpm &d);

// The status of the pool's reply (its STDOUT) as an HTTP response's: the CGI
// "Status:" header ("Status: 404 Not Found" gives 404, with that line as the
// status line); 200 when the headers have none.
vorn_http_response fpm_cgi_status(std::string_view reply);

// ---------------------------------------------------------------------------
// FastCGI client

fcgi_header create_header(uint8_t type, uint16_t request_id);
// BEGIN_REQUEST: role responder, flags 0 (the application closes the
// connection once it has answered).
fcgi_begin_request create_begin_request(uint16_t request_id);
// Appends one name-value pair (lengths up to 127 in one byte, longer ones in
// four with the top bit set) and returns its length in bytes.
size_t serialize_name_value(std::string &out, const fcgi_name_value &nv);
// The whole request for a status path: BEGIN_REQUEST, one PARAMS record
// with SCRIPT_FILENAME, SCRIPT_NAME, REQUEST_URI and REQUEST_METHOD, and the
// empty PARAMS record that ends them; request id 1, no padding.
std::string fcgi_build_request(std::string_view status_path);

// The record parser. Each takes bytes from beg (advanced over what it
// consumed) up to end. fcgi_process_header takes one header byte and returns
// 1. The other two return 2 when the record is complete, 1 when more bytes
// are needed.
int fcgi_process_header(uint8_t ch, fcgi_record &rec);
int fcgi_process_content(const char *&beg, const char *end, fcgi_record &rec);
int fcgi_process_record(const char *&beg, const char *end, fcgi_record &rec);

// A response as a stream of records, fed in any pieces: collects the STDOUT
// content and stops at END_REQUEST. A record of another FastCGI version is
// not a FastCGI reply.
class fcgi_response_reader {
 public:
  enum class result { more, ended, bad };
  result feed(std::string_view bytes);

  // Bytes up to the end of the END_REQUEST record (once ended).
  size_t end_offset() const { return end_; }
  // Whether no record is partly received.
  bool at_boundary() const { return rec_.state == fcgi_state_version; }
  unsigned records() const { return records_; }
  bool has_stdout() const { return has_stdout_; }
  const std::string &stdout_text() const { return stdout_; }

 private:
  fcgi_record rec_;
  std::string stdout_;
  size_t fed_ = 0;
  size_t end_ = 0;
  unsigned records_ = 0;
  bool has_stdout_ = false;
  bool ended_ = false;
  bool bad_ = false;
};

// Frame of a FastCGI response for vorn_probe_conn::recv: complete at the end
// of END_REQUEST, or when the application closes after whole records.
struct fcgi_frame {
  fcgi_response_reader reader;
  size_t fed = 0;
  long operator()(std::string_view r, bool eof);
};

int32_t fpm_init(vorn_mycustom_counter *cnt);
int32_t fpm_update(vorn_mycustom_counter *cnt);
int32_t fpm_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t fpm_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t fpm_dump(vorn_mycustom_counter *cnt);
int32_t fpm_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops fpm_ops;
