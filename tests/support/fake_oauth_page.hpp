#pragma once
// The portal's oauth2/authorize page for an application whose redirect is out of band
// ("urn:ietf:wg:oauth:2.0:oob"): it shows the sign-in's code for the person to copy into the
// application, which exchanges it at oauth2/token (grant_type=authorization_code).
//
// An application is registered when the organization holds a refresh token issued to its client
// id (the sample's demo application holds one for its demo account). The page asks for no
// password: it signs in as that token's account, as the browser of a person signed in as it would.

#include "support/fake_portal.hpp"

namespace vellumir::testing {

// The answer to GET <portal>/sharing/rest/oauth2/authorize?client_id=...&response_type=code&
// redirect_uri=urn:ietf:wg:oauth:2.0:oob[&expiration=<minutes>]: a page with a one-use code
// (FakePortal::issue_authorization_code), or an error page (HTTP 400) for an unknown client id, a
// response type other than "code", another redirect URI or an expiration that is no number of
// minutes.
FakeResponse oauth_authorize_page(FakePortal& portal, const FakeRequest& req);

}  // namespace vellumir::testing
