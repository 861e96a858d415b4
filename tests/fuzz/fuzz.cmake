# libFuzzer targets, built with clang outside the GCC build, each with a short bounded run
# registered with ctest. Skipped when clang or libFuzzer is missing.
find_program(QV_CLANGXX clang++)
if(QV_CLANGXX)
  execute_process(
    COMMAND ${QV_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE QV_FUZZER_LIB OUTPUT_STRIP_TRAILING_WHITESPACE)
  # clang prints the bare name back when it has no such runtime.
  if(NOT IS_ABSOLUTE "${QV_FUZZER_LIB}" OR NOT EXISTS "${QV_FUZZER_LIB}")
    file(GLOB QV_FUZZER_LIB /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  endif()
endif()

# Targets over code that uses std::expected need clang 16: libstdc++ hides <expected> from a
# compiler that reports concepts below 202002L, and clang 16, which implements what <expected>
# relies on (conditionally trivial special members), still reports 201907L, so it is told.
find_program(QV_CLANGXX_16 NAMES clang++-16)
if(QV_CLANGXX_16)
  execute_process(
    COMMAND ${QV_CLANGXX_16} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE QV_FUZZER_LIB_16 OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${QV_FUZZER_LIB_16}" OR NOT EXISTS "${QV_FUZZER_LIB_16}")
    set(QV_FUZZER_LIB_16 "")
  endif()
endif()

# qv_add_fuzz_target(<name> LABEL <text> SOURCES <cpp...> SEEDS <dir> MAX_LEN <n>
#                    [LIBS <flags...>] [EXPECTED])
# builds <name>_fuzzer, target fuzz_<name> and the ctest test fuzz_<name>_short_run. Without
# EXPECTED the sources must not need <expected> (clang 14 cannot compile libstdc++'s); with it
# they are built by clang 16. LIBS holds link flags; -I and -D flags among them go to the
# compiles. Each source is compiled once per compiler and shared by every target that lists it
# (most targets carry the same JSON and text helpers), through the compiler cache when there is
# one, and rebuilt when a header it includes changes.
set(QV_FUZZ_FLAGS -std=c++2b -O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined)
function(qv_fuzz_object out_var compiler tag extra src)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  set(obj ${CMAKE_BINARY_DIR}/fuzz-objects/${tag}/${rel}.o)
  get_property(known GLOBAL PROPERTY QV_FUZZ_OBJECTS)
  if(NOT obj IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY QV_FUZZ_OBJECTS ${obj})
    get_filename_component(dir ${obj} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(RELATIVE_PATH obj_rel ${CMAKE_BINARY_DIR} ${obj})
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CCACHE_PROGRAM} ${compiler} ${QV_FUZZ_FLAGS} ${extra}
              -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}
              -I${CMAKE_BINARY_DIR}/generated/include
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj_rel}.d
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      COMMENT "Compiling ${rel} for the fuzz targets"
      VERBATIM)
  endif()
  set(${out_var} ${obj} PARENT_SCOPE)
endfunction()

function(qv_add_fuzz_target name)
  cmake_parse_arguments(F "EXPECTED" "LABEL;SEEDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  set(compiler ${QV_CLANGXX})
  set(runtime ${QV_FUZZER_LIB})
  set(tag clang)
  set(extra "")
  if(F_EXPECTED)
    set(compiler ${QV_CLANGXX_16})
    set(runtime ${QV_FUZZER_LIB_16})
    set(tag clang16)
    set(extra -U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
  if(NOT (compiler AND runtime))
    message(STATUS "clang++ with libFuzzer not found: the ${F_LABEL} fuzz target is not built")
    return()
  endif()
  set(compile_flags "")
  set(link_flags "")
  foreach(flag IN LISTS F_LIBS)
    if(flag MATCHES "^-[ID]")
      list(APPEND compile_flags ${flag})
    else()
      list(APPEND link_flags ${flag})
    endif()
  endforeach()
  set(objects "")
  foreach(src IN LISTS F_SOURCES)
    qv_fuzz_object(obj ${compiler} ${tag} "${extra};${compile_flags}" ${src})
    list(APPEND objects ${obj})
  endforeach()
  set(bin ${CMAKE_BINARY_DIR}/${name}_fuzzer)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${compiler} -fsanitize=fuzzer,address,undefined ${objects} ${link_flags} -o ${bin}
    DEPENDS ${objects}
    COMMENT "Linking the ${F_LABEL} fuzz target"
    VERBATIM)
  add_custom_target(fuzz_${name} ALL DEPENDS ${bin})
  # The run starts from a copy of the seeds (the source tree is never written); crashing inputs
  # land under fuzz-artifacts: keep them in the seed folder as regressions.
  add_test(NAME fuzz_${name}_short_run
    COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz.sh ${bin} ${F_SEEDS}
            ${CMAKE_BINARY_DIR}/fuzz-artifacts ${F_MAX_LEN})
  set_tests_properties(fuzz_${name}_short_run PROPERTIES TIMEOUT 120)
endfunction()

qv_add_fuzz_target(mp4_boxes LABEL "MP4 box reader"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/mp4_boxes_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/media/mp4_boxes.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/mp4 MAX_LEN 8192)

# The BMP reader's byte-level part needs only the standard library and fmt.
qv_add_fuzz_target(bmp LABEL "BMP reader"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/bmp_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/media/bmp_core.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/bmp MAX_LEN 4096 LIBS -lfmt)

# The screenshot tool's outside input: shortcut texts, PNG data URLs and PNGs, and clipboard
# bitmaps (the BMP reader behind a header that may claim alpha), the first byte choosing which.
qv_add_fuzz_target(screenshot_input LABEL "screenshot input" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/screenshot_input_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/core/screenshot/image_codecs.cpp
    ${CMAKE_SOURCE_DIR}/src/core/screenshot/shortcut.cpp ${CMAKE_SOURCE_DIR}/src/support/base64.cpp
    ${CMAKE_SOURCE_DIR}/src/media/bmp_core.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/bmp MAX_LEN 8192 LIBS -lpng16 -lsodium -lcrypto -lfmt)

# The program's own JSON parser, reader and writer, for the targets over JSON documents.
set(QV_JSON_SUPPORT_SOURCES
  ${CMAKE_SOURCE_DIR}/src/support/json_read.cpp ${CMAKE_SOURCE_DIR}/src/support/json_parse.cpp
  ${CMAKE_SOURCE_DIR}/src/support/json_value.cpp ${CMAKE_SOURCE_DIR}/src/support/json_write.cpp
  ${CMAKE_SOURCE_DIR}/src/support/app_error.cpp)
list(APPEND QV_JSON_SUPPORT_SOURCES ${CMAKE_SOURCE_DIR}/src/support/json_flat_read.cpp)
# The workflow document check over arbitrary JSON, with the program's own parser and writer.
qv_add_fuzz_target(workflow LABEL "workflow document check" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/workflow_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/canvas_workflow/validate.cpp
          ${CMAKE_SOURCE_DIR}/src/core/canvas_workflow/document.cpp
          ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/workflow MAX_LEN 4096)

# The workflow template validator: every rule, carried pictures decoded from Base64.
qv_add_fuzz_target(workflow_template LABEL "workflow template check" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/workflow_template_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/workflow_templates/template_document.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${CMAKE_SOURCE_DIR}/src/support/base64.cpp
          ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/workflow_templates MAX_LEN 8192 LIBS -licuuc -lfmt -lsodium -lcrypto)
# The catalog filter the pages send, into its condition and bound values.
qv_add_fuzz_target(catalog_filter LABEL "catalog filter reader and condition" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/catalog_filter_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/catalog_browser/catalog_filter.cpp
          ${CMAKE_SOURCE_DIR}/src/db/database.cpp ${CMAKE_SOURCE_DIR}/src/db/row_read.cpp
          ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp
          ${CMAKE_SOURCE_DIR}/src/support/clock.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/catalog_filters MAX_LEN 1024
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc -lsqlite3)

# Readers of stored generation records and the walk of the Dreamina task listing.
qv_add_fuzz_target(generation_records LABEL "generation record readers" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/generation_records_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/generation/gen_job.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/generation_records MAX_LEN 4096)
qv_add_fuzz_target(orphan_walk LABEL "Dreamina task listing walk" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/orphan_walk_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/generation/dreamina_orphans.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/generation_records MAX_LEN 4096)

# Stored Agent run snapshots (cloud input) through the Agent card payload, the visible artifacts
# and the final-picture pick. The payload check lives beside the canvas's database code, so the
# database layer and SQLite come along.
qv_add_fuzz_target(agent_snapshot LABEL "Agent run snapshot readers" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/agent_snapshot_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/agent_runs/display_state.cpp
          ${CMAKE_SOURCE_DIR}/src/core/agent_runs/snapshot_records.cpp
          ${CMAKE_SOURCE_DIR}/src/core/agent_runs/artifact_pick.cpp
          ${CMAKE_SOURCE_DIR}/src/core/canvas/payloads.cpp
          ${CMAKE_SOURCE_DIR}/src/core/canvas/nodes.cpp
          ${CMAKE_SOURCE_DIR}/src/core/canvas/records.cpp
          ${CMAKE_SOURCE_DIR}/src/core/assets/project_membership.cpp
          ${CMAKE_SOURCE_DIR}/src/db/database.cpp ${CMAKE_SOURCE_DIR}/src/db/row_read.cpp
          ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp
          ${CMAKE_SOURCE_DIR}/src/support/clock.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/agent_snapshots MAX_LEN 131072
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc -lsqlite3)
# Pairs of stored and incoming Agent run snapshots through the checkpoint merge, and downloaded
# artifact bytes through the type and size check.
set(QV_AGENT_RUN_FUZZ_SOURCES
          ${CMAKE_SOURCE_DIR}/src/core/agent_runs/display_state.cpp
          ${CMAKE_SOURCE_DIR}/src/core/agent_runs/snapshot_records.cpp
          ${CMAKE_SOURCE_DIR}/src/core/canvas/payloads.cpp
          ${CMAKE_SOURCE_DIR}/src/core/canvas/nodes.cpp
          ${CMAKE_SOURCE_DIR}/src/core/canvas/records.cpp
          ${CMAKE_SOURCE_DIR}/src/core/assets/project_membership.cpp
          ${CMAKE_SOURCE_DIR}/src/db/database.cpp ${CMAKE_SOURCE_DIR}/src/db/row_read.cpp
          ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp
          ${CMAKE_SOURCE_DIR}/src/support/clock.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${QV_JSON_SUPPORT_SOURCES})
qv_add_fuzz_target(agent_checkpoints LABEL "Agent run checkpoint merge" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/agent_checkpoints_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/agent_runs/checkpoints.cpp ${QV_AGENT_RUN_FUZZ_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/agent_snapshots MAX_LEN 131072
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc -lsqlite3)
qv_add_fuzz_target(agent_render_output LABEL "Agent artifact type and size check" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/agent_render_output_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/agent_runs/render_output.cpp
          ${CMAKE_SOURCE_DIR}/src/media/image_header.cpp ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp
          ${CMAKE_SOURCE_DIR}/src/support/ids.cpp ${QV_AGENT_RUN_FUZZ_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/agent_artifacts MAX_LEN 65536
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc -lsqlite3 -lsodium -lcrypto)
# The reader of the Codex CLI's JSON-line output, and the npm registry documents of its installer.
qv_add_fuzz_target(codex_events LABEL "Codex event reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/codex_events_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/codex/codex_events.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/codex_events MAX_LEN 4096 LIBS -licuuc -lfmt)
qv_add_fuzz_target(npm_documents LABEL "npm registry documents" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/npm_documents_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/codex/registry_documents.cpp
          ${CMAKE_SOURCE_DIR}/src/support/url_text.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/npm_documents MAX_LEN 4096 LIBS -lboost_url)

# Stored generation payloads -> prompt turns -> canvas node keys of the back-fill tool.
qv_add_fuzz_target(backfill_turns LABEL "back-fill prompt turns and node keys" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/backfill_turns_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/marlinfold/turns.cpp
          ${CMAKE_SOURCE_DIR}/src/core/marlinfold/stable_ids.cpp
          ${CMAKE_SOURCE_DIR}/src/support/digest.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/backfill_payloads MAX_LEN 4096 LIBS -lsodium -lcrypto -lfmt)

# Replies of the cloud understanding function: status and body through the strict reader.
qv_add_fuzz_target(understand_reply LABEL "cloud understanding reply reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/understand_reply_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/understanding/understand_reply.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/understand_replies MAX_LEN 4096 LIBS -licuuc -lfmt)

# The OpenAI images API's reply (outside input): status, JSON body, base64 pictures.
qv_add_fuzz_target(openai_reply LABEL "OpenAI images reply reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/openai_reply_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/openai/openai_reply.cpp
          ${CMAKE_SOURCE_DIR}/src/support/base64.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/openai_replies MAX_LEN 4096 LIBS -licuuc -lfmt -lsodium -lcrypto)
# The reading of a naming model's answer (name line, description, category block, prompts).
qv_add_fuzz_target(auto_name_reply LABEL "automatic naming reply reader"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/auto_name_reply_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/records/auto_name_reply.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/auto_name_replies MAX_LEN 4096 LIBS -licuuc)
# The hosted auth service's answers: the token answer, the error-message readers and the access
# token's `exp` claim.
qv_add_fuzz_target(token_response LABEL "token answer readers" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/token_response_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/cloud/token_response.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/token_responses MAX_LEN 4096 LIBS -licuuc -lsodium -lcrypto)
# The login link handed over by a deep link (outside input): shape, parameters, code and state.
qv_add_fuzz_target(callback_link LABEL "login link reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/callback_link_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/cloud/callback_link.cpp
          ${CMAKE_SOURCE_DIR}/tests/fuzz/boost_url_src.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/callback_links MAX_LEN 2048
  LIBS -licuuc -lfmt)
# The local video job record reader, the URL parser with the ComfyUI endpoint rule, and the
# readers of ComfyUI Desktop's installation entries.
qv_add_fuzz_target(comfy_record LABEL "ComfyUI job record and socket message readers" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/comfy_record_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/comfy/job_record.cpp
          ${CMAKE_SOURCE_DIR}/src/core/comfy/progress.cpp ${CMAKE_SOURCE_DIR}/src/core/comfy/history.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/ids.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/clock.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/comfy_records MAX_LEN 4096 LIBS -lsodium -lcrypto -lfmt -licuuc)
qv_add_fuzz_target(comfy_endpoint LABEL "URL parser and ComfyUI endpoint rule" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/comfy_endpoint_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/comfy/endpoint.cpp ${CMAKE_SOURCE_DIR}/src/net/whatwg_url.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/ids.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/clock.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/comfy_endpoints MAX_LEN 512
  LIBS -lsodium -lcrypto -lfmt -licuuc)
qv_add_fuzz_target(comfy_discovery LABEL "ComfyUI installation entry readers" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/comfy_discovery_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/comfy/discovery.cpp ${CMAKE_SOURCE_DIR}/src/core/comfy/history.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/ids.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/clock.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp
          ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/comfy_discovery MAX_LEN 4096
  LIBS -lsodium -lcrypto -lfmt -licuuc)
set(QV_DREAMINA_OUTPUT_SOURCES
  ${CMAKE_SOURCE_DIR}/src/providers/dreamina/dreamina_output.cpp
  ${CMAKE_SOURCE_DIR}/src/providers/dreamina/redact.cpp
  ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES})
qv_add_fuzz_target(dreamina_output LABEL "Dreamina CLI output readers" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/dreamina_output_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/dreamina/video_args.cpp
          ${CMAKE_SOURCE_DIR}/src/platform/process.cpp ${CMAKE_SOURCE_DIR}/src/platform/cli_runs.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp ${CMAKE_SOURCE_DIR}/src/support/ids.cpp
          ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/clock.cpp
          ${QV_DREAMINA_OUTPUT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/dreamina_output MAX_LEN 4096
  LIBS -licuuc -lfmt -lsodium -lcrypto)
qv_add_fuzz_target(dreamina_redact LABEL "Dreamina output redaction" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/redact_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/dreamina/redact.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/dreamina_output MAX_LEN 4096 LIBS -licuuc -lfmt)
# The generation function's answers and error bodies (outside input).
qv_add_fuzz_target(generate_response LABEL "generation answer readers" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/generate_response_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/cloud/generate_protocol.cpp
          ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/generate_responses MAX_LEN 4096)
# The label name rule and the reader of stored label provenance (folder records carry both).
qv_add_fuzz_target(label_records LABEL "label name rule and provenance reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/label_records_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/labels/label_records.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/label_records MAX_LEN 1024 LIBS -licuuc -lfmt)
# Side-record files as the restore scan reads them (outside input: records carried from another
# machine), through the typed reader and the scan's checks.
qv_add_fuzz_target(restore_record LABEL "side-record reader and restore checks" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/restore_record_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/file_workspace/restore_record.cpp
          ${CMAKE_SOURCE_DIR}/src/support/digest.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/restore_records MAX_LEN 8192
  LIBS -licuuc -lsodium -lcrypto -lfmt)
# The visual-profile readers: caption payloads, stored source payloads, the cloud's draft with its
# conversion, and share files.
qv_add_fuzz_target(visual_profile LABEL "visual profile readers" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/visual_profile_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/evidence_cards.cpp
          ${CMAKE_SOURCE_DIR}/src/core/provider_traits.cpp
          ${CMAKE_SOURCE_DIR}/src/generation/provider_table.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/codex/provider_traits.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/dreamina/provider_traits.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/cloud/provider_traits.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/openai/provider_traits.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/privacy_search.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/cloud_draft.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/profile_store.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/capsule.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/share_file.cpp
          ${CMAKE_SOURCE_DIR}/src/core/organisation/catalog_forms.cpp
          ${CMAKE_SOURCE_DIR}/src/db/database.cpp ${CMAKE_SOURCE_DIR}/src/db/row_read.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${CMAKE_SOURCE_DIR}/src/support/ids.cpp
          ${CMAKE_SOURCE_DIR}/src/support/clock.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/digest.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/visual_profile MAX_LEN 65536
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc -lsqlite3 -lsodium -lcrypto)
# Layer workspace records and embedded pictures as the page sends them (outside input).
qv_add_fuzz_target(layer_document LABEL "layer workspace checks and picture data URLs" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/layer_document_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/layers/document.cpp
          ${CMAKE_SOURCE_DIR}/src/support/base64.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/layers/documents MAX_LEN 8192 LIBS -lsodium -lcrypto -lfmt)
# The "name" table of font files (outside input: any installed font).
qv_add_fuzz_target(font_name_table LABEL "OpenType name table reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/font_name_table_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/platform/fonts.cpp ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp
          ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/layers/name_tables MAX_LEN 2048
  LIBS -I/usr/include/freetype2 -lfontconfig -lfreetype -licuuc -lfmt)
qv_add_fuzz_target(agent_start_request LABEL "Agent run start request readers and intent" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/agent_start_request_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/agent_runs/start_request.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/agent_start_requests MAX_LEN 65536
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc)

# The card result file's rules (a Virid OD agent's answer, outside input).
qv_add_fuzz_target(card_result LABEL "Virid OD card result rules" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/card_result_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/card_result.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/folders.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/ids.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/clock.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/card_results MAX_LEN 4096 LIBS -lsodium -lcrypto -lfmt -licuuc)

# The reader of a card's public-progress.json, with the folders and records it sits on.
qv_add_fuzz_target(card_progress LABEL "Virid OD card progress reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/card_progress_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/card_replies.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/card_result.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/codex/card_progress.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/records.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/folders.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/evidence_cards.cpp
          ${CMAKE_SOURCE_DIR}/src/core/provider_traits.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/privacy_search.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/cloud_draft.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/capsule.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/profile_store.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/share_file.cpp
          ${CMAKE_SOURCE_DIR}/src/core/organisation/catalog_forms.cpp
          ${CMAKE_SOURCE_DIR}/src/db/database.cpp ${CMAKE_SOURCE_DIR}/src/db/row_read.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${CMAKE_SOURCE_DIR}/src/support/ids.cpp
          ${CMAKE_SOURCE_DIR}/src/support/clock.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/digest.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/card_progress MAX_LEN 8192
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc -lsqlite3 -lsodium -lcrypto)

# The Codex card pump's line handler over a run's whole output, against a real card folder.
qv_add_fuzz_target(card_pump_line LABEL "Virid OD card pump line handler" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/card_pump_line_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/codex/card_pump.cpp
          ${CMAKE_SOURCE_DIR}/src/providers/codex/codex_events.cpp
          ${CMAKE_SOURCE_DIR}/src/platform/process.cpp
          ${CMAKE_SOURCE_DIR}/src/platform/cli_runs.cpp
          ${CMAKE_SOURCE_DIR}/src/platform/async_process.cpp
          ${CMAKE_SOURCE_DIR}/src/support/log.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/codex/card_progress.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/records.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/evidence_cards.cpp
          ${CMAKE_SOURCE_DIR}/src/core/provider_traits.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/privacy_search.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/cloud_draft.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/capsule.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/profile_store.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/share_file.cpp
          ${CMAKE_SOURCE_DIR}/src/core/organisation/catalog_forms.cpp
          ${CMAKE_SOURCE_DIR}/src/db/database.cpp ${CMAKE_SOURCE_DIR}/src/db/row_read.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${CMAKE_SOURCE_DIR}/src/support/ids.cpp
          ${CMAKE_SOURCE_DIR}/src/support/clock.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/digest.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/codex_events MAX_LEN 8192
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -lspdlog -licuuc -lsqlite3 -lsodium -lcrypto
       -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB
       -DFMT_SHARED -pthread)

# The reader of a card's pending generation request (its size limit, shape and rules).
qv_add_fuzz_target(generation_request LABEL "Virid OD generation request reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/generation_request_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/generation_requests.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/folders.cpp
          ${CMAKE_SOURCE_DIR}/src/core/local_agents/virid_od/records.cpp
          ${CMAKE_SOURCE_DIR}/src/core/generation/gen_job.cpp
          ${CMAKE_SOURCE_DIR}/src/core/generation/task_queue.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/evidence_cards.cpp
          ${CMAKE_SOURCE_DIR}/src/core/provider_traits.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/privacy_search.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/cloud_draft.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/capsule.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/profile_store.cpp
          ${CMAKE_SOURCE_DIR}/src/core/visual_profile/share_file.cpp
          ${CMAKE_SOURCE_DIR}/src/core/organisation/catalog_forms.cpp
          ${CMAKE_SOURCE_DIR}/src/db/database.cpp ${CMAKE_SOURCE_DIR}/src/db/row_read.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${CMAKE_SOURCE_DIR}/src/support/ids.cpp
          ${CMAKE_SOURCE_DIR}/src/support/clock.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/digest.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/generation_requests MAX_LEN 8192
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc -lsqlite3 -lsodium -lcrypto)

# The collect server's outside input: frame sequences into the protocol session and the fragment
# guard, the download-address tests, and the picture signatures.
qv_add_fuzz_target(collect_protocol LABEL "collect protocol session and fragment guard"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/collect_protocol_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/collect/ws_server/collect_protocol.cpp
          ${CMAKE_SOURCE_DIR}/src/collect/ws_server/frame_guard.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/collect_frames MAX_LEN 4096)
qv_add_fuzz_target(download_url LABEL "collect download-address tests"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/download_url_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/collect/ws_server/download_url.cpp
          ${CMAKE_SOURCE_DIR}/src/net/whatwg_url.cpp ${CMAKE_SOURCE_DIR}/src/support/json_value.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/download_urls MAX_LEN 512 LIBS -licuuc)
qv_add_fuzz_target(image_sniff LABEL "picture signatures"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/image_sniff_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/collect/image_sniff.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/sniff MAX_LEN 64)
qv_add_fuzz_target(drag_notice LABEL "source browser drag notices and addresses"
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/drag_notice_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/browsing/source_browser/source_checks.cpp
          ${CMAKE_SOURCE_DIR}/src/net/whatwg_url.cpp ${CMAKE_SOURCE_DIR}/src/support/json_value.cpp
          ${CMAKE_SOURCE_DIR}/src/support/url_text.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/drag_notices MAX_LEN 2048 LIBS -licuuc -lboost_url)

# A folder's classification record (outside input: any folder the user picks may hold one).
qv_add_fuzz_target(folder_record LABEL "folder classification record reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/folder_record_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/folder_classification/record_format.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/folder_records MAX_LEN 65536
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc)

# The Qiv judge's answer check, the kept labels and the retry-after reader.
qv_add_fuzz_target(qiv_choice LABEL "Qiv answer check" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/qiv_choice_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/labels/cloud/qiv_choice.cpp
          ${CMAKE_SOURCE_DIR}/src/support/base64.cpp ${CMAKE_SOURCE_DIR}/src/support/ids.cpp
          ${CMAKE_SOURCE_DIR}/src/support/time.cpp ${CMAKE_SOURCE_DIR}/src/support/clock.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/qiv_answers MAX_LEN 4096 LIBS -lsodium -lcrypto -lfmt)
# The cloud discovery answer against a label list.
qv_add_fuzz_target(discovery_reply LABEL "cloud discovery answer check" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/discovery_reply_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/labels/cloud/discovery_reply.cpp
          ${CMAKE_SOURCE_DIR}/src/core/labels/label_records.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/discovery_replies MAX_LEN 4096 LIBS -licuuc -lfmt)

# The tokenizer.json reader over any file, and encoding any text with a real SentencePiece export.
qv_add_fuzz_target(tokenizer_json LABEL "tokenizer.json reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/tokenizer_json_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/support/tokenizer/tokenizer.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${CMAKE_SOURCE_DIR}/src/support/base64.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/tokenizer MAX_LEN 4096 LIBS -licuuc -lre2 -lfmt -lsodium -lcrypto)
qv_add_fuzz_target(tokenizer_encode LABEL "tokenizer encoding" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/tokenizer_encode_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/support/tokenizer/tokenizer.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${CMAKE_SOURCE_DIR}/src/support/base64.cpp
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/tokenizer_texts MAX_LEN 1024
  LIBS -licuuc -lre2 -lfmt -lsodium -lcrypto
    "-DQV_TOKENIZER_FIXTURE=\"${CMAKE_SOURCE_DIR}/tests/fixtures/tokenizer/spm_unigram.json\"")

# Douyin share texts (pasted by the user) through the one-link parser, and the media-address
# policy over address texts, raw IPv4/IPv6 addresses and address texts (a remote page's input).
set(QV_DOUYIN_LINK_SOURCES
  ${CMAKE_SOURCE_DIR}/src/core/replication/douyin_links.cpp ${CMAKE_SOURCE_DIR}/src/net/whatwg_url.cpp
  ${CMAKE_SOURCE_DIR}/src/support/json_value.cpp ${CMAKE_SOURCE_DIR}/src/support/url_text.cpp
  ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${CMAKE_SOURCE_DIR}/src/support/app_error.cpp)
qv_add_fuzz_target(douyin_share_text LABEL "Douyin share-text parser" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/douyin_share_text_fuzz.cpp ${QV_DOUYIN_LINK_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/douyin_share_texts MAX_LEN 4096
  LIBS -licuuc -lboost_url -lfmt)
qv_add_fuzz_target(douyin_media_address LABEL "Douyin media-address policy" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/douyin_media_address_fuzz.cpp ${QV_DOUYIN_LINK_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/douyin_media_addresses MAX_LEN 9000
  LIBS -licuuc -lboost_url -lfmt)
# The acquisition's check of a Douyin page's result (a remote page's input) against an expected id.
qv_add_fuzz_target(douyin_inspect_result LABEL "Douyin page result check" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/douyin_inspect_result_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/browsing/douyin_acquisition/result_check.cpp
          ${QV_DOUYIN_LINK_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/douyin_inspect_results MAX_LEN 8192
  LIBS -licuuc -lboost_url -lfmt)
# The replication record store's reader, the public view and the case list over one record file.
qv_add_fuzz_target(replication_record LABEL "replication record reader" EXPECTED
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/replication_record_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/core/replication/store.cpp
          ${CMAKE_SOURCE_DIR}/src/core/replication/cases.cpp
          ${CMAKE_SOURCE_DIR}/src/support/digest.cpp ${CMAKE_SOURCE_DIR}/src/support/ids.cpp
          ${CMAKE_SOURCE_DIR}/src/support/clock.cpp ${CMAKE_SOURCE_DIR}/src/support/time.cpp
          ${CMAKE_SOURCE_DIR}/src/support/files.cpp ${CMAKE_SOURCE_DIR}/src/support/file_staging.cpp ${CMAKE_SOURCE_DIR}/src/support/file_env.cpp
          ${CMAKE_SOURCE_DIR}/src/support/unicode.cpp ${QV_JSON_SUPPORT_SOURCES}
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fixtures/replication_records MAX_LEN 8192
  LIBS -I${CMAKE_BINARY_DIR}/generated/include -lfmt -licuuc -lsodium -lcrypto)
