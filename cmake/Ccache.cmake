# ccache for every compile, with paths taken relative to the checkout (VELK_CCACHE_BASE): another
# clone of the same sources, such as a CI checkout, reuses what this one compiled.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${VELK_CCACHE_BASE}
    CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
endif()
