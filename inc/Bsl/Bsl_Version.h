// Four-part version number (major.minor.build.revision).
#ifndef BSL_VERSION_H
#define BSL_VERSION_H

class Bsl_Version {
public:
  Bsl_Version() = default;
  Bsl_Version(int major, int minor, int build, int revision)
      : major_(major), minor_(minor), build_(build), revision_(revision) {}
  // Parses "12.2.8.420"; missing parts are 0, text after a part is ignored.
  explicit Bsl_Version(const char* text) { ConstructOfStr(text); }
  Bsl_Version(const Bsl_Version&) = default;
  Bsl_Version(Bsl_Version&&) = default;
  Bsl_Version& operator=(const Bsl_Version&) = default;
  Bsl_Version& operator=(Bsl_Version&&) = default;

  // Replaces the numbers with those of `text`; returns false when the text
  // does not start with a number (the version is then 0.0.0.0).
  bool ConstructOfStr(const char* text);
  // A new text "major.minor.build.revision" that the caller releases with delete[].
  char* ToString() const;

  int GetMajor() const { return major_; }
  int GetMinor() const { return minor_; }
  int GetBuild() const { return build_; }
  int GetRevision() const { return revision_; }

  friend bool operator>=(const Bsl_Version& a, const Bsl_Version& b);
  friend bool operator==(const Bsl_Version& a, const Bsl_Version& b);
  friend bool operator<(const Bsl_Version& a, const Bsl_Version& b) { return !(a >= b); }

private:
  int major_ = 0, minor_ = 0, build_ = 0, revision_ = 0;
};

#endif
