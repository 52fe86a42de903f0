# Run with cmake -P: writes OUT, a C++ file holding the bytes of ZIP as telvo::<NS>::zip (NS
# defaults to skin_data, the built-in default skin).
if(NOT NS)
  set(NS skin_data)
endif()
file(READ ${ZIP} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${ZIP} when the library is built.\n"
  "#include <cstddef>\nnamespace telvo::${NS} {\n"
  "extern const unsigned char zip[];\nextern const std::size_t zipSize;\n"
  "const unsigned char zip[] = {\n${bytes}\n};\nconst std::size_t zipSize = ${size};\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
