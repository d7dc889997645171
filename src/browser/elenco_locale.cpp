/*
 * Lists a local directory as Voce rows, and separately normalizes paths lexically. elenco_locale
 * opens the directory once and uses that descriptor both for readdir and for each fstatat, so
 * names are looked up in the same directory that was opened. Owner names are cached per uid/gid
 * pair, so each pair is resolved once.
 */
#include "browser/elenco_locale.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/utf8.h"
#include "remote/proprietari.h"

namespace ormeggio {

std::pair<std::vector<Voce>, std::optional<std::string>> elenco_locale(const std::string& percorso) {
    std::vector<Voce> voci;
    // fdopendir takes over fd and closedir closes it, so fd is closed by hand only when fdopendir
    // fails.
    int fd = ::open(percorso.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        return {{}, std::string(std::strerror(e))};
    }
    // Diecimila voci hanno pochi proprietari: un nome si cerca una volta sola.
    std::map<std::pair<unsigned, unsigned>, std::string> nomi;
    // readdir returns null both at the end and on error; clearing errno first, and again after
    // each entry's own calls, lets a nonzero errno at the loop's end mean a real read error.
    errno = 0;
    while (dirent* de = ::readdir(d)) {
        std::string nome = de->d_name;
        if (nome == "." || nome == "..") continue;
        Voce v;
        v.nome_grezzo = nome;
        v.nome = utf8_valido(nome);
        struct stat propria {};
        // An entry whose stat fails is still listed, with only its name.
        if (::fstatat(fd, nome.c_str(), &propria, AT_SYMLINK_NOFOLLOW) != 0) {
            voci.push_back(std::move(v));  // un "File" senza altri dati
            continue;
        }
        if (S_ISDIR(propria.st_mode)) {
            v.e_cartella = true;
        } else if (S_ISLNK(propria.st_mode)) {
            struct stat meta {};
            v.e_cartella = ::fstatat(fd, nome.c_str(), &meta, 0) == 0 && S_ISDIR(meta.st_mode);
        }
        v.modo = modo_ottale(propria.st_mode);
        auto chiave = std::make_pair(static_cast<unsigned>(propria.st_uid),
                                     static_cast<unsigned>(propria.st_gid));
        auto it = nomi.find(chiave);
        if (it == nomi.end())
            it = nomi.emplace(chiave, proprietari::locale(chiave.first, chiave.second)).first;
        v.proprietario = it->second;
        v.dimensione = v.e_cartella ? "" : std::to_string(propria.st_size);
        v.modificato = ora_locale(static_cast<double>(propria.st_mtim.tv_sec));
        voci.push_back(std::move(v));
        errno = 0;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return {{}, std::string(std::strerror(e))};
    return {std::move(voci), std::nullopt};
}

// Example: "a//b/./c/../" normalizes to "a/b/", and the loop strips the slash to give "a/b". A
// lone "/" is kept because of size > 1, and an empty result becomes ".".
std::string normalizza_percorso(const std::string& percorso) {
    if (percorso.empty()) return percorso;
    std::string r = std::filesystem::path(percorso).lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r.empty() ? "." : r;
}

}  // namespace ormeggio
