// The version resource of each shipped program, read the way Explorer and installers read it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The programs lie in bin/ beside this test's tests/ directory.
std::filesystem::path programPath(const std::wstring& name) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return std::filesystem::path(self).parent_path().parent_path() / L"bin" / (name + L".exe");
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class VersionResource {
 public:
  explicit VersionResource(const std::filesystem::path& program) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    if (size == 0) return;
    block_.resize(size);
    if (!GetFileVersionInfoW(program.c_str(), 0, size, block_.data())) block_.clear();
  }
  bool present() const { return !block_.empty(); }

  const VS_FIXEDFILEINFO* fixed() const {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block_.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(value);
  }

  std::wstring text(const std::wstring& name) const {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
    if (!VerQueryValueW(block_.data(), key.c_str(), &value, &length) || length == 0) return L"<missing>";
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
  }

 private:
  std::vector<unsigned char> block_;
};

// The resource is read from a copy under another name: Wine answers for "control.exe" with its own
// built-in Control Panel program, whatever the path.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::wstring& program)
      : path_(std::filesystem::temp_directory_path() / (L"version-of-" + program + L".exe")) {
    std::filesystem::copy_file(programPath(program), path_, std::filesystem::copy_options::overwrite_existing);
  }
  ~ProgramCopy() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(VersionResource, EveryProgramCarriesTheTreeVersionTheBuildThePublisherAndItsOwnName) {
  for (const std::wstring program : {L"control", L"guard", L"broker"}) {
    SCOPED_TRACE(std::string(program.begin(), program.end()));
    ProgramCopy copy(program);
    VersionResource resource(copy.path());
    ASSERT_TRUE(resource.present());
    const auto* fixed = resource.fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD high = MAKELONG(NATIVE_VERSION_MINOR, NATIVE_VERSION_MAJOR);
    const DWORD low = MAKELONG(NATIVE_BUILD_NUMBER, NATIVE_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(resource.text(L"FileVersion"), widen(NATIVE_VERSION "." + std::to_string(NATIVE_BUILD_NUMBER)));
    EXPECT_EQ(resource.text(L"ProductVersion"), widen(NATIVE_PRODUCT_VERSION));
    EXPECT_EQ(resource.text(L"CompanyName"), widen(NATIVE_COMPANY_NAME));
    EXPECT_EQ(resource.text(L"LegalCopyright"), widen(NATIVE_LEGAL_COPYRIGHT));
    EXPECT_EQ(resource.text(L"OriginalFilename"), program + L".exe");
    EXPECT_TRUE(resource.text(L"FileDescription").starts_with(L"Velmora ")) << "no description";
  }
}

}  // namespace
