// The engine's helper callbacks (content and path digests, file type) and
// the I/O plug-in they read a file through when the caller gave none.
#ifndef METAINV_HELPERS_H
#define METAINV_HELPERS_H

#include "metainv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Read chunk of the digest pass. */
#define METAINV_HASH_CHUNK 4096

XQIOPlugIn *CreateMetaInvIOPlugin(const char *path);
void FreeMetaInvIOPlugin(XQIOPlugIn *io);

/* 0 done, nothing to do, or a digest library failure (flags restored);
 * 1 file access failed; 3 no user data or no plug-in. */
int HashHelper(metadata_input_s *input, metadata_output_s *output, MetaUtilUserData_t *user_data);
/* 0 done or nothing to do; 1 type detection failed; 2 no memory for the
 * context request; 3 no user data, no context or no plug-in. */
int FileTypeHelper(metadata_input_s *input, metadata_output_s *output, MetaUtilUserData_t *user_data);

#ifdef __cplusplus
}

/* HashHelper with another read chunk (benchmarks compare chunk sizes). */
int MetaInvHashWithChunk(metadata_input_s *input, metadata_output_s *output, MetaUtilUserData_t *user_data,
                         size_t chunk);
#endif

#endif
