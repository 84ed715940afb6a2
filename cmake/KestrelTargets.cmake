# Build settings shared by every target, carried by INTERFACE targets
# linked PRIVATE, so nothing leaks through global flags.

# The layers, lowest first; each links only layers before it. The top-level
# file adds them in this order, tests/ mirrors them, the format check reads them.
set(KESTREL_LAYERS foundation net camera discovery netadmin settings record flows app cli sim)
# Every folder with sources.
set(KESTREL_SOURCE_FOLDERS ${KESTREL_LAYERS} tests bench fuzz)

add_library(kestrel_warnings INTERFACE)
add_library(kestrel::warnings ALIAS kestrel_warnings)
target_compile_options(kestrel_warnings INTERFACE
    -Wall -Wextra          # the baseline every target keeps clean
    -Wshadow               # shadowed members hide real bugs in long classes
    -Wnon-virtual-dtor     # the class chains are deleted through their bases
    -Wcast-align           # packets are byte buffers; never cast onto them
    -Wformat=2             # the number formatters use printf formats
    -Wconversion           # a register word or a length never narrows silently
    -Wsign-conversion
    -Wold-style-cast       # every cast says which kind it is
    -Woverloaded-virtual   # an override with the wrong signature hides the base
    -Wsuggest-override)
# CI turns every warning into an error; a local build only shows them.
option(KESTREL_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(KESTREL_WARNINGS_AS_ERRORS)
    target_compile_options(kestrel_warnings INTERFACE -Werror)
endif()

# kestrel_finish_targets(): called once at the end of the top-level file.
# Every compiled target must carry the warnings, and gets the hardening.
# Qt's generated sources (moc, uic, rcc) are not ours to keep clean: their
# folder becomes a system one, so the moc files a source includes are not
# warned about, and the ones compiled on their own are compiled without
# warnings.
function(kestrel_finish_targets)
    set(_dirs ${PROJECT_SOURCE_DIR})
    set(_targets)
    while(_dirs)
        list(POP_FRONT _dirs _dir)
        get_property(_sub DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
        get_property(_own DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
        list(APPEND _dirs ${_sub})
        list(APPEND _targets ${_own})
    endwhile()
    foreach(target IN LISTS _targets)
        get_target_property(_type ${target} TYPE)
        if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            continue()
        endif()
        get_target_property(_links ${target} LINK_LIBRARIES)
        if(NOT "kestrel::warnings" IN_LIST _links)
            message(FATAL_ERROR "${target} does not link kestrel::warnings")
        endif()
        target_link_libraries(${target} PRIVATE kestrel::hardening)
        get_target_property(_moc ${target} AUTOMOC)
        get_target_property(_uic ${target} AUTOUIC)
        get_target_property(_rcc ${target} AUTORCC)
        if(_moc OR _uic OR _rcc)
            get_target_property(_binary_dir ${target} BINARY_DIR)
            set(_autogen ${_binary_dir}/${target}_autogen)
            target_include_directories(${target} SYSTEM PRIVATE ${_autogen}/include)
            set_source_files_properties(${_autogen}/mocs_compilation.cpp
                TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -w)
        endif()
    endforeach()
endfunction()

# The window and the CLI parse replies from the network like the helper does,
# so every program of a normal build is hardened. The sanitizer and fuzz
# builds bring their own instrumentation and go without.
add_library(kestrel_hardening INTERFACE)
add_library(kestrel::hardening ALIAS kestrel_hardening)
if(NOT KESTREL_SANITIZE AND NOT KESTREL_TSAN AND NOT KESTREL_FUZZ_BUILD)
    set(_type $<TARGET_PROPERTY:TYPE>)
    set(_shared $<OR:$<STREQUAL:${_type},SHARED_LIBRARY>,$<STREQUAL:${_type},MODULE_LIBRARY>>)
    target_compile_options(kestrel_hardening INTERFACE
        # A canary in every function with a local array or address taken:
        # an overrun of a packet buffer ends the program instead of returning.
        -fstack-protector-strong
        # Checked copies and formats where the compiler knows the buffer's
        # size; it only works with optimisation, so not in a Debug build.
        $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    # Position-independent code (-fPIE in programs, -fPIC in libraries, as Qt
    # asks), so the programs load at a random address; -pie links them so.
    set_property(TARGET kestrel_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
    target_link_options(kestrel_hardening INTERFACE
        $<$<STREQUAL:${_type},EXECUTABLE>:-pie>
        # Full RELRO: every symbol bound at start-up, then the relocation
        # tables made read-only, so a stray write cannot redirect a call.
        $<$<OR:$<STREQUAL:${_type},EXECUTABLE>,${_shared}>:LINKER:-z,relro,-z,now>)
endif()

# kestrel_include_root(<folder> <variable>): sets <variable> to a folder of the
# build tree that holds only a link named <folder> to that source folder. A
# target given it finds "<folder>/X.h" and nothing of the other folders, so an
# include of a layer the target does not link fails to compile.
function(kestrel_include_root folder variable)
    set(_root ${PROJECT_BINARY_DIR}/include-roots/${folder})
    if(NOT IS_SYMLINK ${_root}/${folder})
        file(MAKE_DIRECTORY ${_root})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_root}/${folder} SYMBOLIC)
    endif()
    set(${variable} ${_root} PARENT_SCOPE)
endfunction()

add_library(kestrel_sanitizers INTERFACE)
add_library(kestrel::sanitizers ALIAS kestrel_sanitizers)
if(KESTREL_SANITIZE AND KESTREL_TSAN)
    message(FATAL_ERROR "ThreadSanitizer does not combine with AddressSanitizer: pick one")
elseif(KESTREL_SANITIZE)
    set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(KESTREL_TSAN)
    set(_san -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(_san)
    target_compile_options(kestrel_sanitizers INTERFACE ${_san})
    target_link_options(kestrel_sanitizers INTERFACE ${_san})
endif()

# kestrel_add_library(<subsystem> [FOLDER <folder>] SOURCES ... [DEPS ...])
# Makes target kestrel_<subsystem> with alias kestrel::<subsystem>, exporting
# the include root of <folder> (default: the subsystem's own).
function(kestrel_add_library name)
    cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    if(NOT ARG_FOLDER)
        set(ARG_FOLDER ${name})
    endif()
    add_library(kestrel_${name} STATIC ${ARG_SOURCES})
    add_library(kestrel::${name} ALIAS kestrel_${name})
    kestrel_include_root(${ARG_FOLDER} _root)
    target_include_directories(kestrel_${name} PUBLIC ${_root})
    target_link_libraries(kestrel_${name}
        PUBLIC ${ARG_DEPS}
        PRIVATE ${ARG_PRIVATE_DEPS} kestrel::warnings kestrel::sanitizers)
endfunction()

# kestrel_add_gtest(<name> LABELS ... SOURCES ... DEPS ... [PROPERTIES ...])
# One executable per unit; every case becomes its own ctest entry.
# The tests' programs record their runs here, never in the user's own record.
set(KESTREL_TEST_DATA_HOME ${CMAKE_BINARY_DIR}/test-data)

function(kestrel_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
    find_package(GTest REQUIRED)
    include(GoogleTest)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrel::test_support
        GTest::gtest GTest::gtest_main GTest::gmock kestrel::warnings kestrel::sanitizers)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # Remembered for build targets that gather the test programs by label.
    set_property(GLOBAL APPEND PROPERTY KESTREL_TEST_TARGETS_${name} ${ARG_LABELS})
    set_property(GLOBAL APPEND PROPERTY KESTREL_TEST_TARGETS ${name})
    # The discovery script flattens lists, so a list of labels would become one
    # label and stray property names: give it the first label only and set the
    # whole list from an include file once the tests are known.
    list(GET ARG_LABELS 0 _first_label)
    gtest_discover_tests(${name}
        TEST_PREFIX "${name}."
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${_first_label}" TIMEOUT ${ARG_TIMEOUT}
            ENVIRONMENT_MODIFICATION "XDG_DATA_HOME=set:${KESTREL_TEST_DATA_HOME}"
            ${ARG_PROPERTIES})
    list(LENGTH ARG_LABELS _label_count)
    if(_label_count GREATER 1)
        set(_labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
        file(WRITE "${_labels_file}"
            "if(${name}_TESTS)\n"
            "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
            "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_labels_file}")
    endif()
endfunction()

# format: rewrites every source; format-check: fails on any unformatted one.
function(kestrel_add_format_target)
    find_program(CLANG_FORMAT clang-format REQUIRED)
    set(_globs)
    foreach(folder IN LISTS KESTREL_SOURCE_FOLDERS)
        list(APPEND _globs ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.h
            ${PROJECT_SOURCE_DIR}/${folder}/*.hpp)
    endforeach()
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${_globs})
    add_custom_target(format COMMAND ${CLANG_FORMAT} -i ${_sources}
        COMMENT "Formatting sources with clang-format")
    add_custom_target(format-check COMMAND ${CLANG_FORMAT} --dry-run --Werror ${_sources}
        COMMENT "Checking the format of the sources")
endfunction()
