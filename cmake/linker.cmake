# Programs link with lld where the compiler takes it (Debian's lld package): the test
# programs of the sanitizer builds are large, and GNU ld links them several times slower.
# NORVALE_LLD=OFF keeps the compiler's default linker.
option(NORVALE_LLD "link with lld when it is installed" ON)
if(NORVALE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld NORVALE_HAVE_LLD)
  if(NORVALE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
