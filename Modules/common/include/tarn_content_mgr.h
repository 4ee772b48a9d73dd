/* Content encryption of the daemon's own data files (the feature-set mapping).
 *
 * AES-256-GCM under a key and IV built into the library. The stored form is
 * the bare ciphertext: no header, no IV and no authentication tag, the same
 * length as the plain text. Files already written in this form depend on it,
 * so it must not change. */
#ifndef TARN_CONTENT_MGR_H
#define TARN_CONTENT_MGR_H


class ContentMgr {
public:
    static ContentMgr *GetInstance();
    virtual ~ContentMgr();

    /* `outLen` is both the starting position and the result: callers set it
     * to 0, and on return it holds the bytes written. `out` must hold at
     * least `inLen` bytes. */
    bool EncryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out, int &outLen);
    bool DecryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out, int &outLen);

    /* On success the caller owns `*buffer` (release it with free); it holds
     * `length` plain bytes and is not terminated. */
    bool DecryptFileToBuffer(const char *path, unsigned char **buffer, int &length);

    /* Whole file to a new file. The output is replaced only when every byte
     * was written, so a failed run leaves the old one intact; the input
     * named again as output (also through a link) is refused. */
    bool EncryptFile(const char *inPath, const char *outPath);
    bool DecryptFile(const char *inPath, const char *outPath);

private:
    ContentMgr() = default;
    ContentMgr(const ContentMgr &) = delete;
    ContentMgr &operator=(const ContentMgr &) = delete;

    bool Transform(bool encrypt, const unsigned char *in, int inLen, unsigned char *out, int &outLen);
    bool TransformFile(bool encrypt, const char *inPath, const char *outPath);
};

#endif
