/*
 * The flag SDK's C interface, as far as the wrapper uses it.
 *
 * Every handle is opaque. Texts passed in are NUL-terminated and only read during the call; the SDK
 * copies what it keeps. Texts and JSON values the SDK returns belong to the caller until released
 * with LDFree, except where a setter below takes them over.
 */
#ifndef LDCLIENTAPI_LDAPI_H
#define LDCLIENTAPI_LDAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(LDCLIENTAPI_BUILDING)
#define LD_EXPORT __attribute__((visibility("default")))
#else
#define LD_EXPORT
#endif

/* Non-zero is true. */
typedef int LDBoolean;

struct LDConfig;
struct LDClient;
struct LDUser;
struct LDJSON; /* an array, a text or any other JSON value */

/* Log levels, most severe first. The global logger receives every line at or above its threshold.
 */
enum {
    LD_LOG_FATAL = 0,
    LD_LOG_CRITICAL = 1,
    LD_LOG_ERROR = 2,
    LD_LOG_WARNING = 3,
    LD_LOG_INFO = 4,
    LD_LOG_DEBUG = 5,
    LD_LOG_TRACE = 6
};

typedef void (*LDLogCallback)(int level, const char* text);
typedef void (*LDStatusCallback)(int status); /* 0: initialization failed; otherwise it succeeded */
typedef void (*LDFlagListener)(const char* flagKey, int status);

LD_EXPORT void LDConfigureGlobalLogger(int level, LDLogCallback logger);
LD_EXPORT void LDSetClientStatusCallback(LDStatusCallback callback);

/* The configuration stays valid, and settable, from LDConfigNew until LDClientClose of the client
 * started from it. */
LD_EXPORT struct LDConfig* LDConfigNew(const char* clientKey);
LD_EXPORT LDBoolean LDConfigSetVerifyPeer(struct LDConfig* config, LDBoolean verifyPeer);
LD_EXPORT LDBoolean LDConfigSetOffline(struct LDConfig* config, LDBoolean offline);
/* Takes over the array. */
LD_EXPORT LDBoolean LDConfigSetPrivateAttributes(struct LDConfig* config,
                                                 struct LDJSON* attributes);
LD_EXPORT LDBoolean LDConfigSetStreaming(struct LDConfig* config, LDBoolean streaming);
LD_EXPORT LDBoolean LDConfigSetPollingIntervalMillis(struct LDConfig* config, int milliseconds);
LD_EXPORT LDBoolean LDConfigSetProxyURI(struct LDConfig* config, const char* proxy);
LD_EXPORT LDBoolean LDConfigSetSSLCertificateAuthority(struct LDConfig* config, const char* path);

LD_EXPORT struct LDUser* LDUserNew(const char* key);
LD_EXPORT LDBoolean LDUserSetAnonymous(struct LDUser* user, LDBoolean anonymous);
LD_EXPORT LDBoolean LDUserSetEmail(struct LDUser* user, const char* email);
LD_EXPORT LDBoolean LDUserSetCountry(struct LDUser* user, const char* country);
/* Both take over the JSON value. */
LD_EXPORT LDBoolean LDUserSetPrivateAttributes(struct LDUser* user, struct LDJSON* attributes);
LD_EXPORT LDBoolean LDUserSetCustomAttributesJSON(struct LDUser* user, struct LDJSON* custom);

LD_EXPORT struct LDJSON* LDNewArray(void);
LD_EXPORT struct LDJSON* LDNewText(const char* text);
/* Takes over the item. */
LD_EXPORT LDBoolean LDArrayPush(struct LDJSON* array, struct LDJSON* item);
/* Null when the text is not JSON. */
LD_EXPORT struct LDJSON* LDJSONDeserialize(const char* text);
LD_EXPORT char* LDJSONSerialize(const struct LDJSON* json);

/* Waits up to maxWaitMilliseconds for initialization; null when no client could be made. Takes over
 * the user. */
LD_EXPORT struct LDClient* LDClientInit(struct LDConfig* config, struct LDUser* user,
                                        unsigned int maxWaitMilliseconds);
/* Takes over the user. */
LD_EXPORT LDBoolean LDClientIdentify(struct LDClient* client, struct LDUser* user);
LD_EXPORT LDBoolean LDClientIsInitialized(struct LDClient* client);
LD_EXPORT LDBoolean LDClientAwaitInitialized(struct LDClient* client, unsigned int milliseconds);
LD_EXPORT LDBoolean LDClientIsOffline(struct LDClient* client);
LD_EXPORT LDBoolean LDClientSetOffline(struct LDClient* client);
LD_EXPORT LDBoolean LDClientSetOnline(struct LDClient* client);
/* Neither the client nor its configuration may be used afterwards. */
LD_EXPORT LDBoolean LDClientClose(struct LDClient* client);

LD_EXPORT LDBoolean LDBoolVariation(struct LDClient* client, const char* key, LDBoolean fallback);
LD_EXPORT int LDIntVariation(struct LDClient* client, const char* key, int fallback);
LD_EXPORT double LDDoubleVariation(struct LDClient* client, const char* key, double fallback);
LD_EXPORT char* LDStringVariationAlloc(struct LDClient* client, const char* key,
                                       const char* fallback);
/* The fallback stays the caller's; the result is the caller's too. */
LD_EXPORT struct LDJSON* LDJSONVariation(struct LDClient* client, const char* key,
                                         const struct LDJSON* fallback);

LD_EXPORT LDBoolean LDClientRegisterFeatureFlagListener(struct LDClient* client, const char* key,
                                                        LDFlagListener listener);

/* Releases a text or JSON value that the SDK returned to the caller. */
LD_EXPORT void LDFree(void* pointer);

#ifdef __cplusplus
}
#endif

#endif
