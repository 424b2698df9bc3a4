// The SDK's C interface for users.

#include "Call.h"
#include "Setters.h"

using namespace ldstandin;
using namespace ldstandin::detail;

extern "C" {

LDUser* LDUserNew(const char* key) {
    return call("LDUserNew", {key}, asHandle, [&](Inside& in) QO_REQUIRES(State::mutex) -> LDUser* {
        // Without a key no user is made and the caller gets null. Otherwise the key is written
        // before handOut registers the object, so no registered user lacks one.
        if (!key)
            return nullptr;
        auto made = std::make_unique<LDUser>();
        made->view.key = key;
        return in.handOut(std::move(made));
    });
}

LDBoolean LDUserSetAnonymous(LDUser* user, LDBoolean anonymous) {
    // The comparison reduces any nonzero argument to true, while the journal is given the argument
    // itself.
    return store("LDUserSetAnonymous", user, Bool{anonymous}, &UserView::anonymous, anonymous != 0);
}

LDBoolean LDUserSetEmail(LDUser* user, const char* email) {
    return storeText("LDUserSetEmail", user, email, &UserView::email);
}

LDBoolean LDUserSetCountry(LDUser* user, const char* country) {
    return storeText("LDUserSetCountry", user, country, &UserView::country);
}

LDBoolean LDUserSetPrivateAttributes(LDUser* user, LDJSON* attributes) {
    return setPrivateAttributes("LDUserSetPrivateAttributes", user, attributes);
}

LDBoolean LDUserSetCustomAttributesJSON(LDUser* user, LDJSON* custom) {
    return jsonSetter("LDUserSetCustomAttributesJSON", user, custom,
                      [](LDUser& u, json taken) QO_REQUIRES(State::mutex) -> LDBoolean {
                          // Only a JSON object is accepted. An array such as ["a"] returns 0 and
                          // leaves the earlier custom attributes as they were; `taken` is this
                          // lambda's own value and is dropped on return.
                          if (!taken.is_object())
                              return 0;
                          u.view.custom = std::move(taken);
                          return 1;
                      });
}

}  // extern "C"
