#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

// Removing what the gateway recorded, inside the spool: every name is
// looked up from the spool's own descriptor and never followed through a
// link, so that no planted link can lead a removal elsewhere.

/// The spool, open. Refused when it is not a directory or when group or
/// others may write in it: there a name could change under the removal.
class Spool {
  public:
    Spool() = default;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool open(const std::string& path, std::string* why);

    struct Entry {
        std::string name;
        bool regular = false;
        bool directory = false;  ///< a directory itself, not a link to one
        time_t changed = 0;      ///< the last change of its content
    };
    /// Every name in the spool but "." and "..", sorted.
    bool entries(std::vector<Entry>* out, std::string* why) const;

    /// Removes the name itself: a file, or a link without what it names.
    bool remove_name(const std::string& name, std::string* why) const;

    /// Removes a submission's folder and the files in it. A link in the
    /// folder's place is removed as a link; a folder that holds a folder is
    /// left whole, since the gateway never makes one.
    bool remove_folder(const std::string& name, std::string* why) const;

    /// Rewrites the state file without the lines of the message files in
    /// `drop` and of those no longer in the spool, into a new file renamed
    /// over it under the file's lock, held only for the lines appended since
    /// the rest was copied: a line appended meanwhile is neither lost nor
    /// mixed, and the gateway never waits long. `dropped` counts the lines
    /// left out. No state file is nothing to do.
    bool rewrite_state(const std::set<std::string>& drop, size_t* dropped, std::string* why) const;

    const std::string& path() const {
        return path_;
    }

  private:
    static std::string kept_lines(const std::string& text, const std::set<std::string>& drop,
                                  const std::set<std::string>* present, size_t* dropped);

    int fd_ = -1;
    std::string path_;
};
