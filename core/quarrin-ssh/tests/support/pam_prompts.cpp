// A PAM module for tests, loaded by a fixture sshd through a PAM service of the test's own:
//   auth required /path/libquarrin_test_pam_prompts.so rounds=3 echo=off prompt=Password: answer=x
// It asks `rounds` questions of one prompt each, shown (echo=on) or hidden, and succeeds when
// every answer equals `answer` (any answer when none is given). sshd turns each question into
// one keyboard-interactive challenge, so tests get challenge shapes PAM's own modules never make.
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
  int rounds = 1;
  int style = PAM_PROMPT_ECHO_OFF;
  const char* prompt = "Password: ";
  const char* answer = nullptr;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("rounds=")) rounds = std::atoi(argv[i] + 7);
    if (a == "echo=on") style = PAM_PROMPT_ECHO_ON;
    if (a.starts_with("prompt=")) prompt = argv[i] + 7;
    if (a.starts_with("answer=")) answer = argv[i] + 7;
  }
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || !item) return PAM_AUTH_ERR;
  const auto* conv = static_cast<const pam_conv*>(item);
  for (int r = 0; r < rounds; ++r) {
    pam_message msg{style, prompt};
    const pam_message* msgs[] = {&msg};
    pam_response* resp = nullptr;
    if (conv->conv(1, msgs, &resp, conv->appdata_ptr) != PAM_SUCCESS) return PAM_AUTH_ERR;
    bool ok = resp && resp->resp && (!answer || std::strcmp(resp->resp, answer) == 0);
    if (resp) {
      if (resp->resp) {
        std::memset(resp->resp, 0, std::strlen(resp->resp));
        std::free(resp->resp);
      }
      std::free(resp);
    }
    if (!ok) return PAM_AUTH_ERR;
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

}  // extern "C"
