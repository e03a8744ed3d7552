# The fuzz configuration (KORVANE_FUZZ=ON, clang++): every library is built with coverage
# instrumentation for libFuzzer and with ASan+UBSan, so that the fuzz targets see into the parsers
# they call. The targets themselves link libFuzzer's driver (fuzz/CMakeLists.txt).
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
include(${CMAKE_CURRENT_LIST_DIR}/compat_expected.cmake)
