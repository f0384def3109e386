# Run at every build (cmake -P): writes the commit the tree is built from, and that commit's date,
# into OUT_DIR. Each file is rewritten only when its text changes, so that a build of the same
# commit touches nothing and a new commit rebuilds the version resource and relinks the DLL.
# A tree with changes that are not committed is marked "+dirty"; a tree outside git gets
# "unknown" and the date 0.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
  set(epoch 0)
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT changes STREQUAL "")
    string(APPEND commit "+dirty")
  endif()
endif()
file(CONFIGURE OUTPUT ${OUT_DIR}/BuildCommit.h
     CONTENT "#define HM_BUILD_COMMIT \"${commit}\"\n")
file(CONFIGURE OUTPUT ${OUT_DIR}/commit-epoch CONTENT "${epoch}\n")
