# Writes OUT, a C++ source defining ConsolePage() as the bytes of IN.
# Run at build time: cmake -DIN=page.html -DOUT=page.cpp -P embed_page.cmake
file(READ "${IN}" page)
string(FIND "${page}" ")zvpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter )zvpage\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; edit that file.\n#include \"daemon/gateway/console_page.h\"\n\nnamespace zorvel::daemon::gateway {\n\nstd::string_view ConsolePage() {\n  static constexpr char kPage[] = R\"zvpage(${page})zvpage\";\n  return {kPage, sizeof(kPage) - 1};\n}\n\n}  // namespace zorvel::daemon::gateway\n")
file(RENAME "${OUT}.tmp" "${OUT}")
