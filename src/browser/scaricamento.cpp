#include "browser/scaricamento.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "browser/contenuto_file.h"
#include "browser/diario_riscritture.h"
#include "remote/archivio_tar.h"
#include "remote/comandi_raggruppati.h"
#include "remote/remoto.h"

namespace ormeggio {

namespace fs = std::filesystem;

namespace {

// File piccoli: il costo è di giri di rete, non di byte; molti in volo insieme.
constexpr size_t IN_PARALLELO = 256;
// Un gruppo di file alla volta: i temporanei locali non crescono con l'albero.
constexpr size_t FILE_PER_GRUPPO = 512;
// Fin qui un file passa come uscita di un comando con sudo; in tutto, per gruppo.
constexpr uint64_t MISURA_PICCOLO = 64 * 1024;
constexpr uint64_t MEMORIA_PICCOLI = 16 << 20;
constexpr uint64_t BYTE_PER_PASSO = 256 << 20;
// Un archivio tar per comando: argomenti ben sotto il limite di una riga di
// comando, e abbastanza archivi da usare più processori del server.
constexpr size_t ARGOMENTI_PER_ARCHIVIO = 24 * 1024;
constexpr uint64_t BYTE_PER_ARCHIVIO = 4 << 20;

[[noreturn]] void errore(const std::string& testo) {
    throw std::runtime_error(testo);
}

std::string errore_sistema(const std::string& percorso, int codice) {
    return utf8_valido(percorso) + ": " + std::strerror(codice);
}

// La maschera dei permessi del processo, letta senza cambiarla (umask() la
// cambierebbe per un istante a tutti i thread).
mode_t maschera_utente() {
    static const mode_t maschera = [] {
        std::ifstream f("/proc/self/status");
        std::string riga;
        while (std::getline(f, riga))
            if (riga.rfind("Umask:", 0) == 0)
                return static_cast<mode_t>(std::stoul(riga.substr(6), nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return maschera;
}

// L'errore di un passo finito male: la sua uscita, o il codice se non ha detto nulla.
std::string testo_errore(const EsitoPasso& e) {
    std::string uscita = utf8_valido(e.uscita);
    while (!uscita.empty() && (uscita.back() == '\n' || uscita.back() == ' ')) uscita.pop_back();
    return uscita.empty() ? t("codice di uscita {codice}", {{"codice", std::to_string(e.codice)}})
                          : uscita;
}

// fn(i) per i in [0, n), su alcuni thread insieme. fn non solleva.
void in_parallelo(size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    if (n == 1) return fn(0);
    std::atomic<size_t> prossimo{0};
    std::vector<std::thread> fili;
    for (size_t k = 0; k < std::min(n, IN_PARALLELO); ++k)
        fili.emplace_back([&] {
            for (size_t i; (i = prossimo++) < n;) fn(i);
        });
    for (auto& f : fili) f.join();
}

std::string testo_di(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        if (*x.what()) return x.what();
    } catch (...) {
    }
    return t("errore senza descrizione");
}

// Un file piccolo (dimensione dall'elenco) con la lettura anticipata breve del
// file aperto: ricevi chiede subito megabyte, e per centinaia di file piccoli
// quelle richieste a vuoto costano più dei dati.
void ricevi_piccolo(ssh::Sftp& sftp, const std::string& remoto, int fd, const std::string& locale) {
    auto f = sftp.apri_lettura(remoto);
    if (::ftruncate(fd, 0) != 0) throw std::runtime_error(errore_sistema(locale, errno));
    std::vector<char> buf(64 * 1024);
    off_t posizione = 0;
    for (size_t n; (n = f->leggi(buf.data(), buf.size())) > 0;)
        for (size_t scritti = 0; scritti < n;) {
            const ssize_t w = ::pwrite(fd, buf.data() + scritti, n - scritti, posizione);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw std::runtime_error(errore_sistema(locale, errno));
            scritti += static_cast<size_t>(w);
            posizione += w;
        }
}

// Un file nuovo con questo contenuto, leggibile solo da chi scarica finché non è
// al suo posto.
void scrivi_nuovo(int fd, const std::string& locale, std::string_view dati) {
    if (::ftruncate(fd, 0) != 0) throw std::runtime_error(errore_sistema(locale, errno));
    for (size_t scritti = 0; scritti < dati.size();) {
        const ssize_t w = ::pwrite(fd, dati.data() + scritti, dati.size() - scritti,
                                   static_cast<off_t>(scritti));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::runtime_error(errore_sistema(locale, errno));
        scritti += static_cast<size_t>(w);
    }
}

// Un file grande tiene da solo megabyte in volo: pochi insieme riempiono la rete
// senza gonfiare la memoria; i piccoli vanno tutti insieme.
void ricevi_in_coda(ssh::Sftp& sftp, const std::string& remoto, int fd, const std::string& locale,
                    uint64_t dimensione) {
    static std::counting_semaphore<> grandi(4);
    if (dimensione > 0 && dimensione <= (256u << 10))
        return ricevi_piccolo(sftp, remoto, fd, locale);
    if (dimensione <= (1u << 20)) return sftp.ricevi_in(remoto, fd);
    grandi.acquire();
    struct Rilascia {
        ~Rilascia() { grandi.release(); }
    } rilascia;
    sftp.ricevi_in(remoto, fd);
}

void sincronizza_cartella(const std::string& cartella) {
    Descrittore d(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd() >= 0) ::fsync(d.fd());
}

}  // namespace

void riscrivi_sul_posto(const std::string& nuovo, const std::string& esistente) {
    Descrittore sorgente(::open(nuovo.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (sorgente.fd() < 0) errore(errore_sistema(nuovo, errno));
    riscrivi_sul_posto(sorgente.fd(), esistente);
}

namespace {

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
    if (!suo(prima))
        errore(t("{percorso} è un collegamento di un altro utente: scaricato niente",
                 {{"percorso", utf8_valido(esistente)}}));
    fd = ::open(esistente.c_str(), FLAG);
    // Sostituito fra il controllo e l'apertura: non è più lo stesso collegamento.
    if (fd >= 0 && (!suo(dopo) || dopo.st_ino != prima.st_ino || dopo.st_dev != prima.st_dev)) {
        ::close(fd);
        errore(t("{percorso} è un collegamento di un altro utente: scaricato niente",
                 {{"percorso", utf8_valido(esistente)}}));
    }
    return fd;
}

}  // namespace

void riscrivi_sul_posto(int nuovo, const std::string& esistente) {
    Descrittore scrittura(apri_esistente(esistente));
    if (scrittura.fd() < 0) {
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
    // Un'esecuzione uccisa a metà di questo stesso file: il suo vecchio contenuto
    // torna prima, così la copia qui sotto è di un file intero.
    {
        struct stat prima {};
        if (::fstat(scrittura.fd(), &prima) == 0)
            ripara_riscritture_interrotte_di(prima.st_dev, prima.st_ino);
    }
    // Letto e scritto attraverso lo stesso descrittore (con posizioni esplicite): il
    // nome non si riapre.
    const Descrittore& lettura = scrittura;
    struct {
        int fd() const { return f; }
        int f;
    } sorgente{nuovo};
    struct stat vecchio {
    }, arrivato{};
    if (::fstat(scrittura.fd(), &vecchio) != 0 || ::fstat(sorgente.fd(), &arrivato) != 0)
        errore(errore_sistema(esistente, errno));
    if (!S_ISREG(vecchio.st_mode)) errore(errore_sistema(esistente, EISDIR));
    ::fcntl(scrittura.fd(), F_SETFL, ::fcntl(scrittura.fd(), F_GETFL) & ~O_NONBLOCK);

    // 1. Lo spazio del contenuto nuovo, senza cambiare la lunghezza: un disco pieno
    //    si scopre qui, prima di aver toccato un byte.
    auto libera_riserva = [&] {
        if (arrivato.st_size > vecchio.st_size)
            ::fallocate(scrittura.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, vecchio.st_size,
                        arrivato.st_size - vecchio.st_size);
    };
    if (arrivato.st_size > 0 &&
        ::fallocate(scrittura.fd(), FALLOC_FL_KEEP_SIZE, 0, arrivato.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        const int codice = errno;
        libera_riserva();
        errore(errore_sistema(esistente, codice));
    }

    // 2. Il contenuto vecchio messo da parte accanto, durevole prima di riscrivere:
    //    se il programma muore a metà, il vecchio è ancora intero lì.
    const std::string cartella = cartella_di(esistente);
    const std::string copia = unisci(
        cartella, Trasferimenti::nome_temporaneo(std::string(Trasferimenti::_PREFISSO_DOWNLOAD) +
                                                     "-vecchio-" + segno_casuale().substr(0, 8),
                                                 ultimo_componente(esistente)));
    // Il diario, se si può scrivere: senza, la copia accanto resta comunque.
    std::optional<VoceDiario> diario;
    try {
        diario.emplace(esistente, copia, vecchio.st_dev, vecchio.st_ino);
    } catch (...) {
    }
    {
        Descrittore d(::open(copia.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const int codice = d.fd() < 0 ? errno : rimetti_contenuto(lettura.fd(), d.fd());
        if (codice) {
            if (d.fd() >= 0) ::unlink(copia.c_str());
            libera_riserva();
            errore(errore_sistema(esistente, codice));
        }
    }
    sincronizza_cartella(cartella);
    if (diario) {
        // Una voce ferma a "copia" farebbe togliere la copia dopo un'interruzione:
        // meglio nessuna voce.
        try {
            diario->copia_pronta();
        } catch (...) {
            diario.reset();
        }
    }

    // 3. La riscrittura sul posto.
    int codice = copia_contenuto(sorgente.fd(), scrittura.fd());
    if (durante_riscrittura_per_prove) durante_riscrittura_per_prove();
    if (!codice && ::ftruncate(scrittura.fd(), arrivato.st_size) != 0) codice = errno;
    if (!codice && ::fsync(scrittura.fd()) != 0) codice = errno;
    if (!codice) {
        diario.reset();
        ::unlink(copia.c_str());
        return;
    }

    // 4. Guasto a metà: il vecchio torna dalla copia. I suoi blocchi sono già del
    //    file, quindi rimetterlo non chiede spazio nuovo.
    Descrittore d(::open(copia.c_str(), O_RDONLY | O_CLOEXEC));
    const int ripristino = d.fd() < 0 ? errno : rimetti_contenuto(d.fd(), scrittura.fd());
    if (!ripristino) {
        libera_riserva();
        diario.reset();
        ::unlink(copia.c_str());
        errore(errore_sistema(esistente, codice));
    }
    errore(t("{errore}; il contenuto precedente è in {copia}",
             {{"errore", errore_sistema(esistente, codice)}, {"copia", utf8_valido(copia)}}));
}

std::vector<std::string> Scaricamento::scarica(const std::vector<std::string>& selezionati,
                                               const std::string& destinazione) {
    std::vector<std::string> errori;
    for (const auto& percorso : selezionati) {
        try {
            _scarica_percorso(percorso, destinazione);
        } catch (...) {
            errori.push_back(utf8_valido(percorso) + ": " +
                             utf8_valido(testo_di(std::current_exception())));
        }
    }
    return errori;
}

void Scaricamento::_scarica_percorso(const std::string& percorso_remoto,
                                     const std::string& destinazione_locale) {
    const std::string nome = ultimo_componente(percorso_remoto);
    // L'elenco parte insieme alla domanda sul tipo: per una cartella (il caso
    // lento, con un server lontano) si risparmia un comando con sudo in fila.
    auto remoto = _t.remoto;
    auto elenco = std::async(std::launch::async,
                             [remoto, percorso_remoto] { return remoto->elenco(percorso_remoto); });
    auto [tipo, err] = _t.remoto->tipo_di(percorso_remoto);
    if (err)
        errore(t("Non riesco a sapere se {percorso} esiste: {e}",
                 {{"percorso", utf8_valido(percorso_remoto)}, {"e", *err}}));
    if (!tipo)
        errore(t("{percorso} non esiste sul server", {{"percorso", utf8_valido(percorso_remoto)}}));
    const std::string locale = unisci(destinazione_locale, nome);
    if (*tipo == "cartella") {
        std::error_code ec;
        fs::create_directories(locale, ec);
        if (ec) errore(errore_sistema(locale, ec.value()));
        _scarica_elenco(percorso_remoto, locale, elenco.get());
    } else {
        _scarica_file(percorso_remoto, locale);
    }
}

void Scaricamento::_scarica_cartella_ricorsiva(const std::string& percorso_remoto,
                                               const std::string& destinazione_locale) {
    // Un server che mostra cartelle annidate senza fine trova un limite, non la fine
    // dello stack.
    if (_profondita >= ssh::PROFONDITA_MASSIMA)
        errore(utf8_valido(percorso_remoto) + ": " +
               t("più di {n} livelli di cartelle",
                 {{"n", std::to_string(ssh::PROFONDITA_MASSIMA)}}));
    ++_profondita;
    struct Esci {
        size_t& p;
        ~Esci() { --p; }
    } esci{_profondita};
    _scarica_elenco(percorso_remoto, destinazione_locale, _t.remoto->elenco(percorso_remoto));
}

void Scaricamento::_scarica_elenco(const std::string& percorso_remoto,
                                   const std::string& destinazione_locale, RisultatoElenco elenco) {
    auto& [voci, err] = elenco;
    if (err)
        errore(t("Errore nel leggere {percorso}: {e}",
                 {{"percorso", utf8_valido(percorso_remoto)}, {"e", *err}}));
    // L'ordine dell'elenco resta: i file consecutivi viaggiano insieme, una
    // cartella in mezzo li separa.
    std::vector<File> di_fila;
    auto scarica_di_fila = [&] {
        _scarica_file_insieme(di_fila);
        di_fila.clear();
    };
    for (const auto& v : voci) {
        if (!nome_di_voce_valido(v.nome_grezzo))
            errore(t("{percorso}: il server ha dato un nome non valido: {nome}",
                     {{"percorso", utf8_valido(percorso_remoto)}, {"nome", v.nome}}));
        const std::string remoto = unisci(percorso_remoto, v.nome_grezzo);
        const std::string locale = unisci(destinazione_locale, v.nome_grezzo);
        if (v.e_cartella) {
            scarica_di_fila();
            std::error_code ec;
            fs::create_directories(locale, ec);
            if (ec) errore(errore_sistema(locale, ec.value()));
            _scarica_cartella_ricorsiva(remoto, locale);
        } else {
            uint64_t dimensione = 0;
            std::from_chars(v.dimensione.data(), v.dimensione.data() + v.dimensione.size(),
                            dimensione);
            // Un collegamento si elenca con 777 e con la lunghezza del percorso a cui
            // porta: né l'uno né l'altra sono del file che arriva.
            const bool forse_collegamento = v.modo == "777";
            if (forse_collegamento) dimensione = 0;
            std::optional<unsigned> modo;
            unsigned m = 0;
            if (auto [fine, e] =
                    std::from_chars(v.modo.data(), v.modo.data() + v.modo.size(), m, 8);
                !forse_collegamento && e == std::errc() && fine == v.modo.data() + v.modo.size() &&
                !v.modo.empty())
                modo = m;
            di_fila.push_back({remoto, locale, dimensione, modo});
        }
    }
    scarica_di_fila();
}

void Scaricamento::_scarica_file(const std::string& percorso_remoto,
                                 const std::string& percorso_locale) {
    _scarica_file_insieme({{percorso_remoto, percorso_locale, 0, std::nullopt}});
}

void Scaricamento::_scarica_file_insieme(const std::vector<File>& tutti) {
    for (size_t inizio = 0; inizio < tutti.size(); inizio += FILE_PER_GRUPPO) {
        const std::vector<File> file(
            tutti.begin() + static_cast<long>(inizio),
            tutti.begin() + static_cast<long>(std::min(tutti.size(), inizio + FILE_PER_GRUPPO)));
        const size_t n = file.size();
        Gruppo g{file,
                 {},
                 {},
                 std::vector<std::optional<std::string>>(n),
                 std::nullopt,
                 std::vector<std::optional<unsigned>>(n)};
        std::vector<Descrittore> aperti;

        // Ogni temporaneo è creato qui, nuovo e 0600, con una parte casuale nel nome:
        // un nome già presente (anche un collegamento messo lì da altri) non si apre
        // mai, e nessuno lo prepara in anticipo.
        auto& temporanei = g.temporanei;
        // Qualunque cosa accada, nessun temporaneo locale resta; se il programma
        // muore, li toglie il prossimo avvio (la voce del diario va via dopo di loro).
        std::optional<TemporaneiNelDiario> nel_diario;
        struct Pulizia {
            const std::vector<std::string>& t;
            std::optional<TemporaneiNelDiario>& diario;
            ~Pulizia() {
                for (const auto& p : t) ::unlink(p.c_str());
                diario.reset();
            }
        } pulizia{temporanei, nel_diario};
        for (size_t i = 0; i < n; ++i) {
            const std::string cartella = cartella_di(file[i].locale);
            std::error_code ec;
            fs::create_directories(cartella, ec);
            const std::string nome = unisci(
                cartella,
                Trasferimenti::nome_temporaneo(std::string(Trasferimenti::_PREFISSO_DOWNLOAD) +
                                                   "-" + segno_casuale().substr(0, 8),
                                               ultimo_componente(file[i].locale)));
            Descrittore d(
                ::open(nome.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (d.fd() < 0) errore(errore_sistema(nome, errno));
            temporanei.push_back(nome);
            g.descrittori.push_back(d.fd());
            aperti.push_back(std::move(d));
        }
        nel_diario.emplace(temporanei);
        if (dopo_temporanei_per_prove) dopo_temporanei_per_prove(temporanei);

        // 1. SFTP per ognuno. Se il primo non si raggiunge per permesso negato, è la
        //    cartella a non lasciar passare: nessuno dei file accanto si legge, e
        //    con sudo si va diretti alla copia privilegiata.
        std::vector<std::optional<std::string>> errore_sftp(n);
        std::vector<std::optional<unsigned>> modi_sftp(n);
        std::vector<bool> provato(n, true);
        const bool sudo = _t.remoto->sudo_disponibile();
        if (n > 1 && sudo && _t.remoto->sftp) {
            try {
                _t.remoto->sftp->lstat(file[0].remoto);
            } catch (const std::exception& e) {
                if (std::strstr(e.what(), "Permission denied"))
                    for (size_t i = 0; i < n; ++i) {
                        provato[i] = false;
                        errore_sftp[i] = file[i].remoto + ": Permission denied";
                    }
            }
        }
        in_parallelo(n, [&](size_t i) {
            if (!provato[i]) return;
            try {
                if (!_t.remoto->sftp) errore(t("canale SFTP non aperto"));
                ricevi_in_coda(*_t.remoto->sftp, file[i].remoto, g.descrittori[i], temporanei[i],
                               file[i].dimensione);
            } catch (...) {
                errore_sftp[i] = testo_di(std::current_exception());
                return;
            }
            // Scelto da solo, senza elenco: il modo lo dice il server.
            if (std::error_code ec; !file[i].modo && !fs::exists(file[i].locale, ec)) {
                try {
                    modi_sftp[i] = _t.remoto->sftp->stat(file[i].remoto).modo & 07777;
                } catch (...) {
                }
            }
        });

        // 2. Con sudo, quelli che SFTP non ha letto: i piccoli in archivi tar, gli
        //    altri copiati nella cartella privata (proprietario l'utente SSH, modo
        //    600) in pochi comandi, poi SFTP da lì e la rimozione delle copie, sempre.
        auto& errore_sudo = g.errore_sudo;
        auto& errore_cartella = g.errore_cartella;
        auto& modi = g.modi;
        for (size_t i = 0; i < n; ++i) modi[i] = file[i].modo ? file[i].modo : modi_sftp[i];
        std::vector<size_t> da_copiare;
        for (size_t i = 0; i < n; ++i)
            if (errore_sftp[i]) da_copiare.push_back(i);
        if (sudo && !da_copiare.empty()) {
            const auto utente = _t.remoto->utente_ssh();
            std::string privata;
            try {
                privata = _t._cartella_temporanea();
            } catch (...) {
                errore_cartella = testo_di(std::current_exception());
            }
            if (!utente || utente->empty()) {
                for (size_t i : da_copiare)
                    errore_sudo[i] = t("non riesco a sapere con quale utente sono collegato");
            } else if (!errore_cartella) {
                _copia_e_preleva(g, da_copiare, privata, *utente);
            }
        }

        // 3. Al loro posto, in ordine, fino al primo che manca.
        for (size_t i = 0; i < n; ++i) {
            if (errore_sftp[i]) {
                if (!sudo) errore(*errore_sftp[i]);
                if (errore_cartella) errore(*errore_cartella);
                if (errore_sudo[i]) errore(*errore_sftp[i] + " / sudo: " + *errore_sudo[i]);
            }
            // Il contenuto è nel descrittore avuto alla creazione, mai nel nome: in
            // una cartella scrivibile da altri il nome si può sostituire, il file no.
            const int arrivato = g.descrittori[i];
            struct stat st {};
            if (::lstat(file[i].locale.c_str(), &st) == 0) {
                riscrivi_sul_posto(arrivato, file[i].locale);
            } else {
                // Un file nuovo prende il modo che ha sul server, come lo darebbe la
                // maschera dell'utente; se non si conosce, un file che solo sudo
                // leggeva resta leggibile solo da chi scarica. Va al suo posto con un
                // collegamento del descrittore stesso: nessun nome sostituito entra.
                const unsigned modo = modi[i] ? *modi[i] : (errore_sftp[i] ? 0600u : 0644u);
                const std::string proprio = "/proc/self/fd/" + std::to_string(arrivato);
                if (::fchmod(arrivato, modo & 0777 & ~maschera_utente()) != 0 ||
                    ::linkat(AT_FDCWD, proprio.c_str(), AT_FDCWD, file[i].locale.c_str(),
                             AT_SYMLINK_FOLLOW) != 0)
                    errore(errore_sistema(file[i].locale, errno));
                ::unlink(temporanei[i].c_str());
            }
        }
    }
}

void Scaricamento::_copia_e_preleva(Gruppo& g, const std::vector<size_t>& da_copiare,
                                    const std::string& privata, const std::string& utente) {
    const auto& file = g.file;
    // I file piccoli non passano dal disco del server: il loro contenuto arriva
    // come uscita di un comando con sudo (tar, o cat per uno). Nessuna copia da
    // togliere, e un giro solo invece di tre.
    std::vector<size_t> piccoli, altri;
    uint64_t in_memoria = 0;
    for (size_t i : da_copiare) {
        const uint64_t d = file[i].dimensione;
        if (d > 0 && d <= MISURA_PICCOLO && in_memoria + d <= MEMORIA_PICCOLI) {
            piccoli.push_back(i);
            in_memoria += d;
        } else {
            altri.push_back(i);
        }
    }
    if (!piccoli.empty()) {
        // Prima molti per archivio tar: un processo per centinaia di file invece di
        // uno per file. Quelli che un archivio non porta intatti, uno per uno con
        // cat, ciascuno con il suo errore.
        std::vector<size_t> uno_per_uno = _preleva_con_tar(g, piccoli);
        std::vector<std::string> passi;
        for (size_t i : uno_per_uno) passi.push_back("cat -- " + q(file[i].remoto));
        // Alcuni comandi insieme: il server ha più di un processore.
        std::vector<EsitoPasso> esiti(passi.size());
        const size_t per_comando = std::max<size_t>(64, (passi.size() + 3) / 4);
        std::vector<size_t> inizi;
        for (size_t da = 0; da < passi.size(); da += per_comando) inizi.push_back(da);
        in_parallelo(inizi.size(), [&](size_t c) {
            const size_t da = inizi[c], a = std::min(passi.size(), da + per_comando);
            auto parte =
                esegui_raggruppati(*_t.remoto,
                                   std::vector<std::string>(passi.begin() + static_cast<long>(da),
                                                            passi.begin() + static_cast<long>(a)),
                                   "", std::string("scarica con sudo"));
            std::move(parte.begin(), parte.end(), esiti.begin() + static_cast<long>(da));
        });
        for (size_t k = 0; k < uno_per_uno.size(); ++k) {
            const size_t i = uno_per_uno[k];
            if (esiti[k].errore) {
                g.errore_sudo[i] = *esiti[k].errore;
                continue;
            }
            if (esiti[k].codice != 0) {
                g.errore_sudo[i] = testo_errore(esiti[k]);
                continue;
            }
            try {
                scrivi_nuovo(g.descrittori[i], g.temporanei[i], esiti[k].uscita);
            } catch (...) {
                g.errore_sudo[i] = testo_di(std::current_exception());
            }
            // Il contenuto non resta in memoria più del necessario.
            std::string().swap(esiti[k].uscita);
        }
    }
    if (!altri.empty()) _copia_e_preleva_grandi(g, altri, privata, utente);
}

std::vector<size_t> Scaricamento::_preleva_con_tar(Gruppo& g, const std::vector<size_t>& quali) {
    const auto& file = g.file;
    // -P tiene i nomi come chiesti, per riconoscerli; -h e --hard-dereference danno
    // il contenuto come lo darebbe cat; --no-recursion: una voce per percorso.
    const std::string testa = "tar --format=gnu -c -P -h --hard-dereference --no-recursion -f - --";
    std::vector<std::vector<size_t>> archivi;
    size_t misura = 0;
    uint64_t byte = 0;
    for (size_t i : quali) {
        const std::string arg = q(file[i].remoto);
        if (archivi.empty() || misura + arg.size() > ARGOMENTI_PER_ARCHIVIO ||
            byte + file[i].dimensione > BYTE_PER_ARCHIVIO) {
            archivi.emplace_back();
            misura = 0;
            byte = 0;
        }
        archivi.back().push_back(i);
        misura += arg.size() + 1;
        byte += file[i].dimensione;
    }
    std::vector<std::vector<size_t>> mancanti(archivi.size());
    in_parallelo(archivi.size(), [&](size_t a) {
        const auto& dentro = archivi[a];
        std::string passo = testa;
        for (size_t i : dentro) passo += " " + q(file[i].remoto);
        // I messaggi di tar non devono mescolarsi all'archivio: chi manca si
        // riprova da solo e il suo errore arriva da lì.
        passo += " 2>/dev/null";
        auto esito = esegui_raggruppati(*_t.remoto, {passo}, "", std::string("scarica con sudo"));
        std::optional<std::vector<VoceTar>> voci;
        if (!esito[0].errore && esito[0].codice == 0) voci = leggi_tar(esito[0].uscita);
        if (!voci || voci->size() != dentro.size()) {
            mancanti[a] = dentro;
            return;
        }
        for (size_t k = 0; k < dentro.size(); ++k) {
            const size_t i = dentro[k];
            const VoceTar& v = (*voci)[k];
            if (v.nome != file[i].remoto || !v.e_file()) {
                mancanti[a].push_back(i);
                continue;
            }
            try {
                scrivi_nuovo(g.descrittori[i], g.temporanei[i], v.contenuto);
                if (!g.modi[i]) g.modi[i] = v.modo;
            } catch (...) {
                mancanti[a].push_back(i);
            }
        }
    });
    std::vector<size_t> tutti;
    for (const auto& m : mancanti) tutti.insert(tutti.end(), m.begin(), m.end());
    std::sort(tutti.begin(), tutti.end());
    return tutti;
}

void Scaricamento::_copia_e_preleva_grandi(Gruppo& g, const std::vector<size_t>& da_copiare,
                                           const std::string& privata, const std::string& utente) {
    const auto& file = g.file;
    // Una sottocartella del lavoro nella cartella privata, dell'utente SSH: le
    // copie vi entrano con il loro nome e se ne vanno tutte insieme alla fine.
    const std::string lotto =
        privata + "/" +
        Trasferimenti::nome_temporaneo(Trasferimenti::_PREFISSO_TEMPORANEO, "lotto");
    try {
        _t.remoto->sftp->crea_cartella(lotto, 0700);
    } catch (...) {
        g.errore_cartella = testo_di(std::current_exception());
        return;
    }
    const size_t n = file.size();
    std::vector<std::string> in_casa(n), da_togliere;
    std::set<std::string> nomi;
    bool unici = true;
    for (size_t i : da_copiare) {
        in_casa[i] = lotto + "/" + ultimo_componente(file[i].remoto);
        unici = nomi.insert(in_casa[i]).second && unici;
    }
    const std::string nota = "scarica con sudo";
    // Secondi concessi a un passo di copia: il più grande dei file a 20 MB/s, oltre
    // l'attesa solita dei comandi.
    auto attesa_copia = [&](const std::vector<size_t>& quali) {
        uint64_t massimo = 0;
        for (size_t i : quali) massimo = std::max(massimo, file[i].dimensione);
        return static_cast<double>(std::min<uint64_t>(massimo, BYTE_PER_PASSO)) / 20e6 +
               Remoto::_TIMEOUT_COMANDO_SECONDI;
    };
    std::vector<char> da_riprovare(n, 0);
    auto preleva = [&](const std::vector<size_t>& quali, bool riprova_se_manca) {
        in_parallelo(quali.size(), [&](size_t k) {
            const size_t i = quali[k];
            try {
                ricevi_in_coda(*_t.remoto->sftp, in_casa[i], g.descrittori[i], g.temporanei[i],
                               file[i].dimensione);
            } catch (...) {
                if (riprova_se_manca)
                    da_riprovare[i] = 1;
                else
                    g.errore_sudo[i] = testo_di(std::current_exception());
            }
        });
    };

    // 1. Un install per molti file: copia, proprietario e modo in un processo
    //    solo (tre processi per file costano più di tutto il resto).
    if (unici) {
        const std::string testa = "install -o " + q(utente) + " -g \"$(id -gn -- " + q(utente) +
                                  ")\" -m 600 -t " + q(lotto) + " --";
        // Un passo non supera BYTE_PER_PASSO noti: ogni passo scrive il suo esito
        // appena finito, e l'attesa dell'esito ha un limite.
        std::vector<std::string> argomenti;
        std::vector<std::vector<size_t>> di_passo;
        uint64_t byte_passo = 0;
        for (size_t i : da_copiare) {
            if (argomenti.empty() || argomenti.back().size() > 24 * 1024 ||
                byte_passo + file[i].dimensione > BYTE_PER_PASSO) {
                argomenti.emplace_back();
                di_passo.emplace_back();
                byte_passo = 0;
            }
            argomenti.back() += " " + q(file[i].remoto);
            di_passo.back().push_back(i);
            byte_passo += file[i].dimensione;
        }
        // Prima il modo di ognuno (la copia è 600): un record per file, chiuso da NUL.
        std::vector<std::string> passi;
        for (const auto& a : argomenti)
            passi.push_back("stat -L --printf '%a\\0' --" + a + " 2>/dev/null; " + testa + a);
        auto esiti = esegui_raggruppati(*_t.remoto, passi, "", nota, attesa_copia(da_copiare));
        std::vector<size_t> copiati;
        for (size_t k = 0; k < passi.size(); ++k) {
            // I g.modi valgono solo se ci sono tutti: un file mancante sposterebbe gli altri.
            std::vector<unsigned> letti;
            for (size_t da = 0, a; letti.size() < di_passo[k].size() &&
                                   (a = esiti[k].uscita.find('\0', da)) != std::string::npos;
                 da = a + 1) {
                unsigned m = 0;
                const char* p = esiti[k].uscita.data();
                auto [fine, e] = std::from_chars(p + da, p + a, m, 8);
                if (e != std::errc() || fine != p + a || a == da) break;
                letti.push_back(m);
            }
            for (size_t j = 0; j < di_passo[k].size(); ++j) {
                const size_t i = di_passo[k][j];
                if (esiti[k].errore) {
                    g.errore_sudo[i] = *esiti[k].errore;
                    continue;
                }
                copiati.push_back(i);
                if (letti.size() == di_passo[k].size() && !g.modi[i]) g.modi[i] = letti[j] & 07777;
            }
        }
        for (size_t i : copiati) da_togliere.push_back(in_casa[i]);
        preleva(copiati, true);
    } else {
        for (size_t i : da_copiare) da_riprovare[i] = 1;
    }

    // 2. Quelli che non sono arrivati, uno per passo: ciascuno con il suo errore.
    std::vector<size_t> riprova;
    std::vector<std::string> passi;
    for (size_t i : da_copiare) {
        if (!da_riprovare[i]) continue;
        riprova.push_back(i);
        in_casa[i] = lotto + "/" +
                     Trasferimenti::nome_temporaneo(Trasferimenti::_PREFISSO_TEMPORANEO,
                                                    ultimo_componente(file[i].remoto));
        da_togliere.push_back(in_casa[i]);
        passi.push_back("cp -- " + q(file[i].remoto) + " " + q(in_casa[i]) + " && chown -- " +
                        q(utente + ":") + " " + q(in_casa[i]) + " && chmod 600 -- " +
                        q(in_casa[i]));
    }
    if (!riprova.empty()) {
        auto esiti = esegui_raggruppati(*_t.remoto, passi, "", nota, attesa_copia(riprova));
        std::vector<size_t> copiati;
        for (size_t k = 0; k < riprova.size(); ++k) {
            const size_t i = riprova[k];
            if (esiti[k].errore)
                g.errore_sudo[i] = *esiti[k].errore;
            else if (esiti[k].codice != 0)
                g.errore_sudo[i] = testo_errore(esiti[k]);
            else
                copiati.push_back(i);
        }
        preleva(copiati, false);
    }

    // 3. Via le copie, sempre; se la cartella non si vuota così, ciò che contiene.
    try {
        _t.remoto->sftp->rimuovi_molti(da_togliere);
    } catch (...) {
    }
    try {
        _t.remoto->sftp->rimuovi_cartella(lotto);
    } catch (...) {
        try {
            std::vector<std::string> resto;
            for (const auto& v : _t.remoto->sftp->elenca(lotto))
                resto.push_back(lotto + "/" + v.nome);
            _t.remoto->sftp->rimuovi_molti(resto);
            _t.remoto->sftp->rimuovi_cartella(lotto);
        } catch (...) {
        }
    }
}

}  // namespace ormeggio
