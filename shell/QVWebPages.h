#pragma once

// The pages of the maker and of the product that the program opens in the browser, in one place: the
// application menu, the dashboard's menus, the preferences panes, the update checks and the start-up
// failure alert all read them here, so that "the support site" is one page wherever it is offered.
namespace QVWebPages {
// The maker's web site (the dashboard's "more applications" adds "?ref=moreapps").
inline constexpr const char* kMakerSite = "https://quorvane.app";
// The product's web site: where to find more modules.
inline constexpr const char* kProductSite = "https://quorvane.app/dashboard";
// The maker's support site, its contact form (the start-up failure alert's "Contact Support"), its
// support request page ("send feedback") and its article about web sharing.
inline constexpr const char* kSupportSite = "https://quorvane.app/support";
inline constexpr const char* kSupportContactForm = "https://quorvane.app/support/contact";
inline constexpr const char* kSupportRequest = "https://quorvane.app/support/request";
inline constexpr const char* kWebSharingHelp = "https://quorvane.app/support/web-sharing";
// The maker's page of its other applications.
inline constexpr const char* kOtherApplications = "https://quorvane.app/apps";
// How to install a new version (the system's package manager does).
inline constexpr const char* kDownloadPage = "https://quorvane.app/dashboard/download";
// The maker's pages on two social networks.
inline constexpr const char* kSocialPage = "https://mastodon.social/@quorvane";
inline constexpr const char* kSecondSocialPage = "https://microblog.example/quorvane";
}  // namespace QVWebPages
