# Script mode: writes IN as a C++ byte array named VAR in namespace NS to OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE ${OUT} "#include <cstddef>\nnamespace ${NS} {\nextern const unsigned char ${VAR}[];\nextern const std::size_t ${VAR}_size;\nconst unsigned char ${VAR}[] = {\n${body}0};\nconst std::size_t ${VAR}_size = ${size};\n}\n")
