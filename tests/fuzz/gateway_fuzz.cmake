# The gateway's pure request parsing: heads, Host routing, forms and REGISTER lines.
quillmoor_fuzzer(fuzz_http_head http_head_fuzz.cpp ${src}/gateway/http_head.cpp ${src}/common/text.cpp)
# REGISTER lines, subdomain labels and Host routing, with round trips checked.
quillmoor_fuzzer(fuzz_register register_fuzz.cpp ${src}/gateway/http_head.cpp ${src}/common/text.cpp)
# The authorization page's query strings and form bodies.
quillmoor_fuzzer(fuzz_form form_fuzz.cpp ${src}/gateway/http_head.cpp ${src}/common/text.cpp)
