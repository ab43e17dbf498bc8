# The failing image file of the search tests is served by the project's
# FUSE server.
if(TARGET faulty_fuse)
  add_dependencies(media_tests faulty_fuse)
endif()
