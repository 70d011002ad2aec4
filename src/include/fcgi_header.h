#pragma once
// FastCGI records as they stand on the wire: every multi-byte number is kept
// as separate high and low bytes, so a record is written out byte for byte.

#include <cstdint>
#include <string>

#include "fcgi_defs.h"

struct fcgi_header {
  uint8_t version;
  uint8_t type;
  uint8_t request_id_hi;
  uint8_t request_id_lo;
  uint8_t content_len_hi;
  uint8_t content_len_lo;
  uint8_t padding_len;
  uint8_t reserved;
};
static_assert(sizeof(fcgi_header) == FCGI_HEADER_LEN);

struct fcgi_begin_request_body {
  uint8_t role_hi;
  uint8_t role_lo;
  uint8_t flags;
  uint8_t reserved[5];
};
static_assert(sizeof(fcgi_begin_request_body) == 8);

struct fcgi_begin_request {
  fcgi_header header;
  fcgi_begin_request_body body;
};
static_assert(sizeof(fcgi_begin_request) == 16);

// One name-value pair of a PARAMS record.
struct fcgi_name_value {
  const char *name;
  const char *value;
};

// One response record being received: its header, its content (without the
// padding), and how far the parser has come.
struct fcgi_record {
  fcgi_header header{};
  std::string content;
  uint32_t offset = 0;  // content and padding consumed so far
  uint32_t length = 0;  // content length
  fcgi_state state = fcgi_state_version;
};

inline uint32_t fcgi_content_length(const fcgi_header &h) { return (uint32_t)h.content_len_hi << 8 | h.content_len_lo; }
