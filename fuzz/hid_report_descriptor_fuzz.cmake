# The HID report descriptor fuzz target (libFuzzer), built only with clang and
# TARNWICK_FUZZ=ON; scripts/fuzz-hid.sh configures and runs it. Configure with
# CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined so that the library
# under test is instrumented too.
option(TARNWICK_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(TARNWICK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(hid_report_descriptor_fuzz ${CMAKE_CURRENT_LIST_DIR}/hid_report_descriptor_fuzz.cpp)
  target_compile_options(hid_report_descriptor_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(hid_report_descriptor_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(hid_report_descriptor_fuzz PRIVATE HIDReportDescriptor tarnwick_warnings)
elseif(TARNWICK_FUZZ)
  message(WARNING "TARNWICK_FUZZ needs clang; the HID fuzz target is not built")
endif()
