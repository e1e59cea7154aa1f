# The gateway's pure request parsing: heads, Host routing and forms.
quillmoor_fuzzer(fuzz_http_head http_head_fuzz.cpp ${src}/gateway/http/request_head.cpp ${src}/gateway/http/host.cpp
  ${src}/common/text.cpp)
# Every protocol line either end reads, REGISTER names, labels and Host routing, with round trips checked.
quillmoor_fuzzer(fuzz_protocol protocol_fuzz.cpp ${src}/common/protocol.cpp ${src}/gateway/http/request_head.cpp
  ${src}/gateway/http/host.cpp ${src}/common/text.cpp)
# The authorization page's query strings and form bodies.
quillmoor_fuzzer(fuzz_form form_fuzz.cpp ${src}/gateway/http/request_head.cpp ${src}/gateway/http/host.cpp
  ${src}/common/text.cpp)
# PROXY protocol headers from a load balancer, versions 1 and 2, with what the reader relies on checked.
quillmoor_fuzzer(fuzz_proxy_protocol proxy_protocol_fuzz.cpp ${src}/gateway/transport/proxy_protocol.cpp
  ${src}/common/text.cpp)
# The public path's framing with http_parser: head checks, the forwarded rewrite, bodies and responses.
find_library(HTTP_PARSER_LIBRARY NAMES http_parser REQUIRED)
quillmoor_fuzzer(fuzz_http_framing http_framing_fuzz.cpp ${src}/gateway/http/framing_rules.cpp
  ${src}/gateway/http/message_framing.cpp ${src}/gateway/http/request_head.cpp ${src}/gateway/http/host.cpp
  ${src}/common/text.cpp)
target_link_libraries(fuzz_http_framing PRIVATE ${HTTP_PARSER_LIBRARY})
