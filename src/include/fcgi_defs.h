#pragma once
// FastCGI 1.0 protocol numbers: record types, roles and the states of the
// record parser.

#include <cstdint>

constexpr uint8_t FCGI_VERSION_1 = 1;
// Length of a record header on the wire.
constexpr uint32_t FCGI_HEADER_LEN = 8;
// Largest content of one record (two bytes of length).
constexpr uint32_t FCGI_MAX_CONTENT = 65535;

// Record types.
constexpr uint8_t FCGI_BEGIN_REQUEST = 1;
constexpr uint8_t FCGI_ABORT_REQUEST = 2;
constexpr uint8_t FCGI_END_REQUEST = 3;
constexpr uint8_t FCGI_PARAMS = 4;
constexpr uint8_t FCGI_STDIN = 5;
constexpr uint8_t FCGI_STDOUT = 6;
constexpr uint8_t FCGI_STDERR = 7;

// Roles of a BEGIN_REQUEST body.
constexpr uint16_t FCGI_RESPONDER = 1;

// BEGIN_REQUEST flags: without FCGI_KEEP_CONN the application closes the
// connection once it has answered.
constexpr uint8_t FCGI_KEEP_CONN = 1;

// Where the record parser is in one record: the eight header bytes one by
// one, then the content, then the padding.
enum fcgi_state : uint8_t {
  fcgi_state_version,
  fcgi_state_type,
  fcgi_state_request_id_hi,
  fcgi_state_request_id_lo,
  fcgi_state_content_len_hi,
  fcgi_state_content_len_lo,
  fcgi_state_padding_len,
  fcgi_state_reserved,
  fcgi_state_content_begin,
  fcgi_state_content_proc,
  fcgi_state_padding,
  fcgi_state_done,
};
