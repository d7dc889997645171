/*
 * Walks a local directory tree with a stack of paths relative to one base descriptor, recording
 * the size (and, if asked, the modification time) of each regular file that the patterns don't
 * exclude. Entries that can't be examined or aren't regular files become warnings. hash_locale
 * opens one file, rejects directories and non-regular files, and computes its MD5 in blocks.
 * hash_locali applies it to a list, turning failures into warnings instead of stopping.
 */
#include "compare/camminatori.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/impronte.h"
#include "compare/esclusioni.h"
#include "sessions/ssh_modulo.h"

namespace ormeggio {

// Progress callback that discards every message.
void _niente(const std::string&) {}

namespace {

struct ChiudiCartella {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Turns an errno value into the system's text for it.
std::string testo_errore(int err) {
    return std::system_category().message(err);
}

}  // namespace

std::pair<MappaDimensioni, std::vector<Avviso>> cammina_locale(const std::string& percorso_base,
                                                               const Modelli& modelli,
                                                               const Avanzamento& avanzamento,
                                                               MappaTempi* tempi) {
    std::pair<MappaDimensioni, std::vector<Avviso>> esito;
    auto& [mappa, avvisi] = esito;

    // Every subdirectory is opened relative to this descriptor with openat, so the base path is
    // resolved only once. If the base can't be opened (for example, it doesn't exist), the result
    // is an empty map with no warnings.
    Descrittore base(::open(percorso_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.aperto()) return esito;

    // Una pila di cartelle: in cima la prossima, così l'ordine è quello di una
    // visita in profondità dall'alto, cartella per cartella.
    std::vector<std::string> pila{std::string()};
    std::vector<std::string> sottocartelle;
    std::string relativo;
    while (!pila.empty()) {
        std::string cartella = std::move(pila.back());
        pila.pop_back();

        // The root (empty string) uses a dup of the base, so the DIR can close its own descriptor
        // without closing the base. O_NOFOLLOW makes a subdirectory that is now a symlink fail to
        // open, and it is skipped silently.
        int fd = cartella.empty() ? ::dup(base.fd())
                                  : ::openat(base.fd(), cartella.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        std::unique_ptr<DIR, ChiudiCartella> dir(::fdopendir(fd));
        // fdopendir failed, so no DIR owns the descriptor yet and it must be closed here.
        if (!dir) {
            ::close(fd);
            continue;
        }
        if (avanzamento)
            avanzamento(
                t("Leggo l'albero locale: {n} file…", {{"n", std::to_string(mappa.size())}}));

        sottocartelle.clear();
        const std::string prefisso = cartella.empty() ? std::string() : cartella + "/";
        while (dirent* voce = ::readdir(dir.get())) {
            const char* nome = voce->d_name;
            // Skips "." and "..".
            if (nome[0] == '.' && (nome[1] == 0 || (nome[1] == '.' && nome[2] == 0))) continue;
            relativo.assign(prefisso).append(nome);
            // Il percorso relativo è lo stesso per una cartella e per un file: un
            // elemento escluso non si esamina nemmeno.
            if (escluso(relativo, modelli)) continue;

            unsigned char tipo = voce->d_type;
            if (tipo == DT_DIR) {
                sottocartelle.push_back(relativo);
                continue;
            }
            struct stat st;
            // When readdir gives no type, a stat that doesn't follow links decides whether the
            // entry is a real directory to descend into. A link to a directory is then dropped by
            // the stat that follows.
            if (tipo == DT_UNKNOWN) {
                if (::fstatat(::dirfd(dir.get()), nome, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    avvisi.push_back({relativo, testo_errore(errno)});
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    sottocartelle.push_back(relativo);
                    continue;
                }
            }
            // This stat follows symlinks, so a link to a regular file is recorded with its
            // target's size and time. A broken link fails here and becomes a warning.
            if (::fstatat(::dirfd(dir.get()), nome, &st, 0) != 0) {
                avvisi.push_back({relativo, testo_errore(errno)});
                continue;
            }
            // Un collegamento a una cartella non si elenca e non si segue.
            if (S_ISDIR(st.st_mode)) continue;
            // Una FIFO, un dispositivo o un socket non hanno un contenuto da
            // confrontare o caricare: leggerli fermerebbe tutto.
            if (!S_ISREG(st.st_mode)) {
                avvisi.push_back({relativo, t("non è un file regolare")});
                continue;
            }
            mappa.insert_or_assign(relativo, static_cast<uint64_t>(st.st_size));
            if (tempi) tempi->insert_or_assign(relativo, static_cast<int64_t>(st.st_mtim.tv_sec));
        }
        // Pushed in reverse so the first subdirectory read is popped next. For example, reading a
        // then b pushes b and then a, so a's subtree is visited before b.
        for (auto it = sottocartelle.rbegin(); it != sottocartelle.rend(); ++it)
            pila.push_back(std::move(*it));
    }
    return esito;
}

std::string hash_locale(const std::string& percorso_base, std::string_view percorso_relativo) {
    std::string percorso = percorso_base;
    // Adds a separator only when one is missing: "/base" with "x" gives "/base/x", and "/base/" is
    // used as it stands.
    if (!percorso.empty() && percorso.back() != '/') percorso += '/';
    percorso += percorso_relativo;

    // O_NONBLOCK: aprire una FIFO per leggere aspetterebbe per sempre chi scrive.
    // I collegamenti si seguono, come nel cammino che ha trovato il file.
    Descrittore f(::open(percorso.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f.aperto()) throw std::system_error(errno, std::system_category());
    struct stat st;
    if (::fstat(f.fd(), &st) != 0) throw std::system_error(errno, std::system_category());
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::system_category());
    if (!S_ISREG(st.st_mode)) throw FileNonRegolare(t("non è un file regolare"));
    // Once the file is known to be regular, O_NONBLOCK is cleared so that reads wait for data
    // instead of failing with EAGAIN.
    int opzioni = ::fcntl(f.fd(), F_GETFL);
    if (opzioni < 0 || ::fcntl(f.fd(), F_SETFL, opzioni & ~O_NONBLOCK) != 0)
        throw std::system_error(errno, std::system_category());
    ::posix_fadvise(f.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

    return impronta_fd(libcrypto(), Algoritmo::md5, f.fd(), DIMENSIONE_BLOCCO_HASH);
}

MappaHash hash_locali(const std::string& percorso_base,
                      const std::vector<std::string>& percorsi_relativi,
                      const Avanzamento& avanzamento, std::vector<Avviso>* avvisi) {
    MappaHash mappa;
    const size_t totale = percorsi_relativi.size();
    for (size_t i = 0; i < totale; ++i) {
        const size_t numero = i + 1;
        // Reports progress every 20 files and on the last one. With 45 files, it reports at 20, 40
        // and 45.
        if (avanzamento && (numero % 20 == 0 || numero == totale))
            avanzamento(t("Leggo il contenuto in locale: {fatti}/{totale}",
                          {{"fatti", std::to_string(numero)}, {"totale", std::to_string(totale)}}));
        const std::string& relativo = percorsi_relativi[i];
        // Unreadable and non-regular files are left out of the map and go to the warnings, if a
        // list was given. Any other exception propagates to the caller.
        try {
            mappa.insert_or_assign(relativo, hash_locale(percorso_base, relativo));
        } catch (const std::system_error& e) {
            if (avvisi) avvisi->push_back({relativo, e.code().message()});
        } catch (const FileNonRegolare& e) {
            if (avvisi) avvisi->push_back({relativo, e.what()});
        }
    }
    return mappa;
}

}  // namespace ormeggio
