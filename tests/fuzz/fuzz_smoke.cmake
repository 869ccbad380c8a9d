# Runs the fuzzer for a bounded time on a fresh copy of the committed corpus,
# so the run never changes the files under version control. Fails when the
# fuzzer stops with a crash, a mismatch (abort), a leak or a time-out.
#
# Variables: FUZZER (the executable), SEED_DIR (the committed corpus),
# WORK_DIR (scratch directory in the build tree), RUN_SECONDS (run time).
foreach(variable FUZZER SEED_DIR WORK_DIR RUN_SECONDS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "fuzz_smoke.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/artifacts)
file(COPY ${SEED_DIR}/ DESTINATION ${WORK_DIR}/corpus)

execute_process(
  COMMAND ${FUZZER} -max_total_time=${RUN_SECONDS} -rss_limit_mb=2048 -timeout=10
          -print_final_stats=1 -artifact_prefix=${WORK_DIR}/artifacts/ ${WORK_DIR}/corpus
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE result)

file(GLOB artifacts ${WORK_DIR}/artifacts/*)
if(NOT result EQUAL 0 OR artifacts)
  message(FATAL_ERROR "the fuzzer failed (exit ${result}); inputs kept: ${artifacts}")
endif()
