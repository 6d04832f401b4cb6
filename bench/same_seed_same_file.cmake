# The generator's output depends on its seed alone: two runs with one seed
# give the same bytes, and another seed gives other bytes.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(generate seed name)
  execute_process(COMMAND "${GENERATE}" --pairs 20000 --seed ${seed} "${WORK_DIR}/${name}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "generate --seed ${seed} failed: ${status}")
  endif()
endfunction()

generate(7 first.tsv)
generate(7 second.tsv)
generate(8 other.tsv)

file(SIZE "${WORK_DIR}/first.tsv" size)
if(size EQUAL 0)
  message(FATAL_ERROR "the generator wrote an empty file")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/first.tsv" "${WORK_DIR}/second.tsv"
                RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  message(FATAL_ERROR "two runs with seed 7 wrote different files")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/first.tsv" "${WORK_DIR}/other.tsv"
                RESULT_VARIABLE same)
if(same EQUAL 0)
  message(FATAL_ERROR "seeds 7 and 8 wrote the same file: the seed is ignored")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
