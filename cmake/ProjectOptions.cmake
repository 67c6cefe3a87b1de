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
