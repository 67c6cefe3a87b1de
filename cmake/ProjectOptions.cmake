# Compiler settings shared by every target the project builds itself.

# Sanitizers go on every target of the project, also those that do not call the function below
# (generated resource objects, helper programs), so that instrumented and plain code never mix.
if(MELODECK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz targets (tests/fuzz) need clang's libFuzzer. Every object is instrumented for its
# coverage and for the sanitizers; only the fuzz targets themselves link libFuzzer's main. An
# undefined behaviour stops the program, so that the fuzzer reports it as a finding. The check of
# calls through function pointers is left out: clang 14 cannot compile it into coroutines
# ("Cannot represent a difference across sections").
if(MELODECK_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "MELODECK_FUZZ needs clang (the fuzz preset uses clang++-14)")
    endif()
    add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function
        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

function(melodeck_target_options target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
        if(MELODECK_WARNINGS_AS_ERRORS)
            target_compile_options(${target} PRIVATE /WX)
        endif()
        return()
    endif()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
    if(MELODECK_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# Precompiled headers: the Qt, QCoro and standard headers that nearly every unit of the player
# and of its tests includes are parsed once per build instead of once per unit (most of a unit's
# compile time here). Units still include what they use, so the build also works without them.
option(MELODECK_PRECOMPILE_HEADERS "Precompile the Qt, QCoro and standard headers" ON)
set(MELODECK_PCH_HEADERS
    <algorithm> <chrono> <functional> <memory> <optional> <string> <vector>
    <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QList> <QObject> <QPointer>
    <QSettings> <QString> <QStringList> <QTimer> <QVariant> <QCoroTask>)
set(MELODECK_TEST_PCH_HEADERS ${MELODECK_PCH_HEADERS} <QSignalSpy> <QTemporaryDir> <QTest>)

# melodeck_precompile_headers(<target> [TESTS]): gives the target the project's precompiled
# headers (with TESTS, those of the test programs).
function(melodeck_precompile_headers target)
    if(NOT MELODECK_PRECOMPILE_HEADERS)
        return()
    endif()
    if(ARGN STREQUAL "TESTS")
        target_precompile_headers(${target} PRIVATE ${MELODECK_TEST_PCH_HEADERS})
    else()
        target_precompile_headers(${target} PRIVATE ${MELODECK_PCH_HEADERS})
    endif()
endfunction()

# melodeck_reuse_headers(<target> FROM <other>): the target shares the precompiled headers of
# <other>, which is built with the same flags (a library's headers do not fit an executable's
# code, nor the other way round).
function(melodeck_reuse_headers target from other)
    if(MELODECK_PRECOMPILE_HEADERS AND TARGET ${other})
        target_precompile_headers(${target} REUSE_FROM ${other})
    endif()
endfunction()

# melodeck_add_test_headers(<name> <library>): an empty program, built like the test programs of
# this directory that link <library>, that holds their precompiled headers. One per directory:
# QtTest defines the directory's paths as macros, and headers made under other macros are not used.
function(melodeck_add_test_headers name library)
    if(NOT MELODECK_PRECOMPILE_HEADERS)
        return()
    endif()
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp "int main() { return 0; }\n")
    add_executable(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    target_link_libraries(${name} PRIVATE ${library})
    melodeck_target_options(${name})
    melodeck_precompile_headers(${name} TESTS)
endfunction()

# melodeck_reuse_test_headers(<executable> <headers>): the test program shares the precompiled
# headers of <headers> (made by melodeck_add_test_headers). Its moc wrapper stays without: a test
# includes its moc output itself, so the wrapper is empty, and loading the headers would cost
# more than compiling it.
function(melodeck_reuse_test_headers target headers)
    melodeck_reuse_headers(${target} FROM ${headers})
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
        TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
