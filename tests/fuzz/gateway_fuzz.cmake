# The gateway's pure request parsing: heads, Host routing, forms and REGISTER lines.
quillmoor_fuzzer(fuzz_http_head http_head_fuzz.cpp ${src}/gateway/http_head.cpp ${src}/common/text.cpp)
