# The eleven tree-sitter grammars, compiled as C from the pinned npm packages
# that scripts/setup unpacks. Each grammar gets its own object library because
# their bundled parser.h/array.h headers differ.
set(_grammars
  "c|tree-sitter-c/src"
  "cpp|tree-sitter-cpp/src"
  "go|tree-sitter-go/src"
  "javascript|tree-sitter-javascript/src"
  "typescript|tree-sitter-typescript/typescript/src"
  "python|tree-sitter-python/src"
  "rust|tree-sitter-rust/src"
  "bash|tree-sitter-bash/src"
  "css|tree-sitter-css/src"
  "php|tree-sitter-php/php/src"
  "html|tree-sitter-html/src")

add_library(ostrel_grammars STATIC)
foreach(entry ${_grammars})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 lang)
  list(GET parts 1 rel)
  set(src "${OSTREL_GRAMMARS_DIR}/${rel}")
  if(NOT EXISTS "${src}/parser.c")
    message(FATAL_ERROR "grammar sources missing at ${src}: run scripts/setup")
  endif()
  set(files "${src}/parser.c")
  if(EXISTS "${src}/scanner.c")
    list(APPEND files "${src}/scanner.c")
  endif()
  add_library(ostrel_grammar_${lang} OBJECT ${files})
  target_include_directories(ostrel_grammar_${lang} PRIVATE "${src}")
  set_target_properties(ostrel_grammar_${lang} PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(ostrel_grammar_${lang} PRIVATE -w -O2)
  target_sources(ostrel_grammars PRIVATE $<TARGET_OBJECTS:ostrel_grammar_${lang}>)
endforeach()

# The tree-sitter runtime from the same pinned packages: its single-file build
# (lib.c includes every source), compiled as C11 and linked statically.
set(_runtime "${OSTREL_GRAMMARS_DIR}/tree-sitter/vendor/tree-sitter/lib")
if(NOT EXISTS "${_runtime}/src/lib.c")
  message(FATAL_ERROR "tree-sitter runtime sources missing at ${_runtime}: run scripts/setup")
endif()
add_library(ostrel_tree_sitter STATIC "${_runtime}/src/lib.c")
target_include_directories(ostrel_tree_sitter PUBLIC "${_runtime}/include" PRIVATE "${_runtime}/src")
# le16toh and fdopen are POSIX/BSD extensions that strict C11 hides.
target_compile_definitions(ostrel_tree_sitter PRIVATE _DEFAULT_SOURCE)
set_target_properties(ostrel_tree_sitter PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(ostrel_tree_sitter PRIVATE -w -O2)
target_link_libraries(ostrel_grammars PUBLIC ostrel_tree_sitter)
