#include "platform/negotiate/negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

namespace quillomar::platform::negotiate {

namespace gss {

gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

std::string StatusText(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  for (int pass = 0; pass < 2; ++pass) {
    OM_uint32 ctx = 0;
    do {
      OM_uint32 min = 0;
      gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
      gss_display_status(&min, pass == 0 ? major : minor, pass == 0 ? GSS_C_GSS_CODE : GSS_C_MECH_CODE,
                         GSS_C_NO_OID, &ctx, &buf);
      if (buf.length > 0) {
        if (!out.empty()) out += ": ";
        out.append(static_cast<const char*>(buf.value), buf.length);
      }
      gss_release_buffer(&min, &buf);
    } while (ctx != 0);
  }
  return out;
}

class GSSClient final : public Client {
 public:
  ~GSSClient() override {
    OM_uint32 minor = 0;
    if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    if (name_ != GSS_C_NO_NAME) gss_release_name(&minor, &name_);
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
  }

  Result<Bytes> Step(const Bytes& in) override {
    OM_uint32 minor = 0;
    gss_buffer_desc input{in.size(), const_cast<unsigned char*>(in.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major =
        gss_init_sec_context(&minor, cred_, &ctx_, name_, &kSpnego, GSS_C_MUTUAL_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                             in.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output, nullptr, nullptr);
    Bytes out(static_cast<unsigned char*>(output.value), static_cast<unsigned char*>(output.value) + output.length);
    OM_uint32 m2 = 0;
    gss_release_buffer(&m2, &output);
    if (GSS_ERROR(major)) return Failf("gss_init_sec_context: %s", StatusText(major, minor));
    return out;
  }

  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  gss_name_t name_ = GSS_C_NO_NAME;
};

}  // namespace gss

Result<std::unique_ptr<Client>> Start(const std::string& host) {
  auto c = std::make_unique<gss::GSSClient>();
  OM_uint32 minor = 0;
  gss_OID_set_desc mechs{1, &gss::kSpnego};
  OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &c->cred_,
                                     nullptr, nullptr);
  if (GSS_ERROR(major)) return Failf("Kerberos credentials: %s", gss::StatusText(major, minor));
  const std::string service = "HTTP@" + host;
  gss_buffer_desc nameBuf{service.size(), const_cast<char*>(service.data())};
  major = gss_import_name(&minor, &nameBuf, GSS_C_NT_HOSTBASED_SERVICE, &c->name_);
  if (GSS_ERROR(major)) return Failf("gss_import_name: %s", gss::StatusText(major, minor));
  return std::unique_ptr<Client>(std::move(c));
}

}  // namespace quillomar::platform::negotiate
