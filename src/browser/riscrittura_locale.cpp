#include "browser/riscrittura_locale.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/utf8.h"
#include "browser/contenuto_file.h"
#include "browser/diario_riscritture.h"
#include "browser/trasferimenti.h"

namespace ormeggio {

namespace {

[[noreturn]] void errore(const std::string& testo) {
    throw std::runtime_error(testo);
}

void sincronizza_cartella(const std::string& cartella) {
    Descrittore d(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.aperto()) ::fsync(d.fd());
}

// Il file da riscrivere, in lettura e scrittura. Un collegamento si segue solo se
// è dell'utente: uno messo da un altro in una cartella condivisa (index.php verso
// il .bashrc di qualcuno) non porta la scrittura nei suoi file. O_NONBLOCK: una
// FIFO al posto del file non ferma il lavoro (e non è un file regolare).
int apri_esistente(const std::string& esistente) {
    constexpr int FLAG = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(esistente.c_str(), FLAG | O_NOFOLLOW);
    if (fd >= 0 || errno != ELOOP) return fd;
    struct stat prima {}, dopo{};
    auto suo = [&](struct stat& st) {
        return ::lstat(esistente.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
               st.st_uid == ::geteuid();
    };
    const std::string rifiuto = t("{percorso} è un collegamento di un altro utente: scaricato niente",
                                  {{"percorso", utf8_valido(esistente)}});
    if (!suo(prima)) errore(rifiuto);
    fd = ::open(esistente.c_str(), FLAG);
    // Sostituito fra il controllo e l'apertura: non è più lo stesso collegamento.
    if (fd >= 0 && (!suo(dopo) || dopo.st_ino != prima.st_ino || dopo.st_dev != prima.st_dev)) {
        ::close(fd);
        errore(rifiuto);
    }
    return fd;
}

// Il file aperto in lettura e scrittura; se i permessi non lo lasciano, il
// messaggio dice il suo modo.
Descrittore apri_per_riscrivere(const std::string& esistente) {
    Descrittore scrittura(apri_esistente(esistente));
    if (scrittura.aperto()) {
        ::fcntl(scrittura.fd(), F_SETFL, ::fcntl(scrittura.fd(), F_GETFL) & ~O_NONBLOCK);
        return scrittura;
    }
    const int codice = errno;
    struct stat st {};
    if ((codice == EACCES || codice == EPERM || codice == EROFS) &&
        ::stat(esistente.c_str(), &st) == 0) {
        char modo[16];
        std::snprintf(modo, sizeof modo, "%03o", st.st_mode & 07777);
        errore(
            t("il file locale {percorso} non e' scrivibile (permessi {modo}): scaricato "
              "niente",
              {{"percorso", utf8_valido(esistente)}, {"modo", modo}}));
    }
    errore(errore_sistema(esistente, codice));
}

// Il file da riscrivere, il suo contenuto vecchio e quello nuovo, aperti e
// controllati; lo spazio riservato si rende se la riscrittura non avviene.
struct Riscrittura {
    const std::string& esistente;
    Descrittore scrittura, lettura, sorgente;
    struct stat vecchio {};
    struct stat arrivato {};

    void libera_riserva() const {
        if (arrivato.st_size > vecchio.st_size)
            ::fallocate(scrittura.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, vecchio.st_size,
                        arrivato.st_size - vecchio.st_size);
    }
};

// 1. Lo spazio del contenuto nuovo, senza cambiare la lunghezza: un disco pieno
//    si scopre qui, prima di aver toccato un byte.
void riserva_spazio(const Riscrittura& r) {
    if (r.arrivato.st_size > 0 &&
        ::fallocate(r.scrittura.fd(), FALLOC_FL_KEEP_SIZE, 0, r.arrivato.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        const int codice = errno;
        r.libera_riserva();
        errore(errore_sistema(r.esistente, codice));
    }
}

// 2. Il contenuto vecchio messo da parte accanto, durevole prima di riscrivere:
//    se il programma muore a metà, il vecchio è ancora intero lì. Il diario, se
//    si può scrivere: senza, la copia accanto resta comunque.
void metti_da_parte(const Riscrittura& r, const std::string& copia,
                    std::optional<VoceDiario>& diario) {
    try {
        diario.emplace(r.esistente, copia, r.vecchio.st_dev, r.vecchio.st_ino);
    } catch (...) {
    }
    {
        Descrittore d(::open(copia.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const int codice = !d.aperto() ? errno : rimetti_contenuto(r.lettura.fd(), d.fd());
        if (codice) {
            if (d.aperto()) ::unlink(copia.c_str());
            r.libera_riserva();
            errore(errore_sistema(r.esistente, codice));
        }
    }
    sincronizza_cartella(cartella_di(r.esistente));
    if (diario) {
        // Una voce ferma a "copia" farebbe togliere la copia dopo un'interruzione:
        // meglio nessuna voce.
        try {
            diario->copia_pronta();
        } catch (...) {
            diario.reset();
        }
    }
}

// 3. La riscrittura sul posto; errno del guasto, 0 se riuscita.
int riscrivi(const Riscrittura& r) {
    int codice = copia_contenuto(r.sorgente.fd(), r.scrittura.fd());
    if (durante_riscrittura_per_prove) durante_riscrittura_per_prove();
    if (!codice && ::ftruncate(r.scrittura.fd(), r.arrivato.st_size) != 0) codice = errno;
    if (!codice && ::fsync(r.scrittura.fd()) != 0) codice = errno;
    return codice;
}

// 4. Guasto a metà: il vecchio torna dalla copia. I suoi blocchi sono già del
//    file, quindi rimetterlo non chiede spazio nuovo.
[[noreturn]] void rimetti_il_vecchio(const Riscrittura& r, const std::string& copia,
                                     std::optional<VoceDiario>& diario, int codice) {
    Descrittore d(::open(copia.c_str(), O_RDONLY | O_CLOEXEC));
    const int ripristino = !d.aperto() ? errno : rimetti_contenuto(d.fd(), r.scrittura.fd());
    if (!ripristino) {
        r.libera_riserva();
        diario.reset();
        ::unlink(copia.c_str());
        errore(errore_sistema(r.esistente, codice));
    }
    errore(t("{errore}; il contenuto precedente è in {copia}",
             {{"errore", errore_sistema(r.esistente, codice)}, {"copia", utf8_valido(copia)}}));
}

}  // namespace

void riscrivi_sul_posto(const std::string& nuovo, const std::string& esistente) {
    Descrittore sorgente(::open(nuovo.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!sorgente.aperto()) errore(errore_sistema(nuovo, errno));
    riscrivi_sul_posto(sorgente.fd(), esistente);
}

void riscrivi_sul_posto(int nuovo, const std::string& esistente) {
    Riscrittura r{esistente, apri_per_riscrivere(esistente), Descrittore(), Descrittore()};
    // Un'esecuzione uccisa a metà di questo stesso file: il suo vecchio contenuto
    // torna prima, così la copia qui sotto è di un file intero.
    {
        struct stat prima {};
        if (::fstat(r.scrittura.fd(), &prima) == 0)
            ripara_riscritture_interrotte_di(prima.st_dev, prima.st_ino);
    }
    // Letto attraverso lo stesso file aperto (copie del descrittore, a posizioni
    // esplicite): nessun nome si riapre.
    r.lettura = Descrittore(::fcntl(r.scrittura.fd(), F_DUPFD_CLOEXEC, 0));
    if (!r.lettura.aperto()) errore(errore_sistema(esistente, errno));
    r.sorgente = Descrittore(::fcntl(nuovo, F_DUPFD_CLOEXEC, 0));
    if (!r.sorgente.aperto()) errore(errore_sistema(esistente, errno));
    if (::fstat(r.scrittura.fd(), &r.vecchio) != 0 || ::fstat(r.sorgente.fd(), &r.arrivato) != 0)
        errore(errore_sistema(esistente, errno));
    if (!S_ISREG(r.vecchio.st_mode)) errore(errore_sistema(esistente, EISDIR));

    riserva_spazio(r);
    const std::string copia =
        unisci(cartella_di(esistente),
               Trasferimenti::nome_temporaneo(std::string(Trasferimenti::_PREFISSO_DOWNLOAD) +
                                                  "-vecchio-" + segno_casuale().substr(0, 8),
                                              ultimo_componente(esistente)));
    std::optional<VoceDiario> diario;
    metti_da_parte(r, copia, diario);
    if (const int codice = riscrivi(r)) rimetti_il_vecchio(r, copia, diario, codice);
    diario.reset();
    ::unlink(copia.c_str());
}

}  // namespace ormeggio
