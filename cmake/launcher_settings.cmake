# Checks of the settings compiled into the launcher. A wrong one would not
# fail at run time where anybody sees it: the launcher would quietly never
# update itself, or never reach its content server. So configuring stops.
#
# kiv_check_launcher_settings() reads KIV_CONTENT_URL, KIV_CONTENT_PUBKEY,
# KIV_UPDATE_URL and KIV_UPDATE_PUBKEY and stops with FATAL_ERROR at the
# first bad one.

set(_kiv_base64_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(_kiv_hex_digits "0123456789abcdef")
# A host name, an IPv4 address or a bracketed IPv6 address, then a port.
set(_kiv_authority "([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])(:([0-9]+))?")

# Decodes standard base64, padded or not (padding must be right when it is
# there), into lowercase hex: as the launcher reads its key, so that what
# passes here also passes there.
function(_kiv_base64_to_hex text out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(LENGTH "${text}" total)
  string(REGEX MATCH "=+$" padding "${text}")
  string(LENGTH "${padding}" padding_length)
  math(EXPR body_length "${total} - ${padding_length}")
  string(SUBSTRING "${text}" 0 ${body_length} body)
  if(body STREQUAL "" OR NOT body MATCHES "^[A-Za-z0-9+/]+$")
    return()
  endif()
  math(EXPR tail "${body_length} % 4")
  if(tail EQUAL 1)
    return()
  endif()
  if(padding_length GREATER 0)
    math(EXPR expected_padding "(4 - ${tail}) % 4")
    if(NOT padding_length EQUAL expected_padding)
      return()
    endif()
  endif()

  set(hex "")
  set(acc 0)
  set(bits 0)
  math(EXPR last "${body_length} - 1")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${body}" ${i} 1 c)
    string(FIND "${_kiv_base64_alphabet}" "${c}" value)
    math(EXPR acc "(${acc} << 6) | ${value}")
    math(EXPR bits "${bits} + 6")
    if(bits GREATER_EQUAL 8)
      math(EXPR bits "${bits} - 8")
      math(EXPR byte "${acc} >> ${bits}")
      math(EXPR acc "${acc} & ((1 << ${bits}) - 1)")
      math(EXPR high "${byte} >> 4")
      math(EXPR low "${byte} & 15")
      string(SUBSTRING "${_kiv_hex_digits}" ${high} 1 h)
      string(SUBSTRING "${_kiv_hex_digits}" ${low} 1 l)
      string(APPEND hex "${h}${l}")
    endif()
  endforeach()
  # Left-over bits must be zero, as a strict decoder wants them.
  if(NOT acc EQUAL 0)
    return()
  endif()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

# Text from hex, or empty when it holds a byte a key file's text cannot
# (control characters other than tab, CR and LF; ";" which CMake lists
# would split on; anything past ASCII).
function(_kiv_hex_to_text hex out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(LENGTH "${hex}" length)
  set(text "")
  math(EXPR last "${length} - 2")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${i} 2 pair)
    math(EXPR code "0x${pair}")
    if(code GREATER 126 OR code EQUAL 59 OR (code LESS 32 AND NOT code EQUAL 9 AND NOT code EQUAL 10 AND NOT code EQUAL 13))
      return()
    endif()
    string(ASCII ${code} char)
    string(APPEND text "${char}")
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

function(_kiv_check_port url port)
  if(NOT port STREQUAL "" AND (port LESS 1 OR port GREATER 65535))
    message(FATAL_ERROR "${url}: the port ${port} is not between 1 and 65535")
  endif()
endfunction()

# Stops unless `value` is the base64 of a minisign public-key file, as the
# launcher reads it; `name` is the setting, `example` a key file's name.
function(_kiv_check_minisign_key name value example)
  set(key_error
    "${name} is not the base64 of a minisign public-key file (two lines: \"untrusted comment: …\", "
    "then the Ed25519 key); make it with: base64 -w0 ${example}")
  string(STRIP "${value}" pubkey)
  _kiv_base64_to_hex("${pubkey}" file_hex)
  if(file_hex STREQUAL "")
    message(FATAL_ERROR "${key_error}: it is not valid base64")
  endif()
  _kiv_hex_to_text("${file_hex}" file_text)
  if(NOT file_text MATCHES "^untrusted comment: [^\r\n]*\r?\n([A-Za-z0-9+/=]+)\r?\n*$")
    message(FATAL_ERROR "${key_error}: it decodes to something else")
  endif()
  _kiv_base64_to_hex("${CMAKE_MATCH_1}" key_hex)
  string(LENGTH "${key_hex}" key_length)
  # "Ed", an 8-byte key id and the 32-byte key.
  if(NOT key_length EQUAL 84 OR NOT key_hex MATCHES "^4564")
    message(FATAL_ERROR "${key_error}: its key line is not an Ed25519 key (\"Ed\", key id and key: 42 bytes)")
  endif()
endfunction()

function(kiv_check_launcher_settings)
  # The content server, then its mirrors in order of preference, separated
  # by spaces: each scheme and authority alone; the launcher appends
  # "/<platform>/latest.json" and "/chunks/…" itself.
  string(REGEX REPLACE " +" ";" content_urls "${KIV_CONTENT_URL}")
  list(REMOVE_ITEM content_urls "")
  if(content_urls STREQUAL "")
    message(FATAL_ERROR "KIV_CONTENT_URL is empty: give the content server's address, http(s)://host[:port]")
  endif()
  foreach(url IN LISTS content_urls)
    if(NOT url MATCHES "^https?://${_kiv_authority}$")
      message(FATAL_ERROR
        "KIV_CONTENT_URL \"${KIV_CONTENT_URL}\" is not a list of content server addresses: each, separated by "
        "spaces, must be http(s)://host or http(s)://host:port, with no path, query or trailing \"/\" "
        "(\"${url}\" is not)")
    endif()
    _kiv_check_port("KIV_CONTENT_URL \"${url}\"" "${CMAKE_MATCH_4}")
  endforeach()

  # The game's signing key is optional: without it the launcher trusts the
  # content server's TLS alone, as before signed releases.
  if(NOT KIV_CONTENT_PUBKEY STREQUAL "")
    _kiv_check_minisign_key(KIV_CONTENT_PUBKEY "${KIV_CONTENT_PUBKEY}" "content.pub")
  endif()

  # Self-update: both empty keeps it off on purpose; either alone would
  # turn it off without anybody noticing.
  if(KIV_UPDATE_URL STREQUAL "" AND KIV_UPDATE_PUBKEY STREQUAL "")
    return()
  endif()
  if(KIV_UPDATE_URL STREQUAL "" OR KIV_UPDATE_PUBKEY STREQUAL "")
    message(FATAL_ERROR
      "KIV_UPDATE_URL and KIV_UPDATE_PUBKEY go together: set both for self-update, or leave both empty to build "
      "a launcher that never updates itself")
  endif()
  if(NOT KIV_UPDATE_URL MATCHES "^https://${_kiv_authority}/[^ \t\r\n#]+$")
    message(FATAL_ERROR
      "KIV_UPDATE_URL \"${KIV_UPDATE_URL}\" is not a release document address: it must be https:// with a host "
      "and a path, e.g. https://updates.example.com/launcher/latest.json (the launcher refuses anything but https)")
  endif()
  _kiv_check_port("KIV_UPDATE_URL \"${KIV_UPDATE_URL}\"" "${CMAKE_MATCH_4}")

  _kiv_check_minisign_key(KIV_UPDATE_PUBKEY "${KIV_UPDATE_PUBKEY}" "release.pub")
endfunction()
