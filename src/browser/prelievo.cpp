#include "browser/prelievo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <semaphore>
#include <set>
#include <stdexcept>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "browser/contenuto_file.h"
#include "remote/archivio_tar.h"
#include "remote/comandi_raggruppati.h"
#include "remote/remoto.h"

namespace ormeggio {

namespace fs = std::filesystem;

namespace {

// File piccoli: il costo è di giri di rete, non di byte; molti in volo insieme.
constexpr size_t IN_PARALLELO = 256;
// Fin qui un file passa come uscita di un comando con sudo; in tutto, per gruppo.
constexpr uint64_t MISURA_PICCOLO = 64 * 1024;
constexpr uint64_t MEMORIA_PICCOLI = 16 << 20;
constexpr uint64_t BYTE_PER_PASSO = 256 << 20;
// Un archivio tar per comando: argomenti ben sotto il limite di una riga di
// comando, e abbastanza archivi da usare più processori del server.
constexpr size_t ARGOMENTI_PER_ARCHIVIO = 24 * 1024;
constexpr uint64_t BYTE_PER_ARCHIVIO = 4 << 20;

// L'errore di un passo finito male: la sua uscita, o il codice se non ha detto nulla.
std::string testo_errore(const EsitoPasso& e) {
    std::string uscita = utf8_valido(e.uscita);
    while (!uscita.empty() && (uscita.back() == '\n' || uscita.back() == ' ')) uscita.pop_back();
    return uscita.empty() ? t("codice di uscita {codice}", {{"codice", std::to_string(e.codice)}})
                          : uscita;
}

// Un temporaneo locale (fd, aperto alla sua creazione; il nome solo per i
// messaggi) riempito da `riempi(scrivi)`, che passa a `scrivi` i byte a pezzi. Si
// scrive solo attraverso il descrittore: il nome, in una cartella condivisa, un
// altro lo può sostituire. Se qualcosa va storto il contenuto se ne va.
void scrivi_temporaneo(
    int fd, const std::string& locale,
    const std::function<void(const std::function<void(std::string_view)>&)>& riempi) {
    if (::ftruncate(fd, 0) != 0) throw std::runtime_error(errore_sistema(locale, errno));
    off_t posizione = 0;
    try {
        riempi([&](std::string_view dati) {
            for (size_t scritti = 0; scritti < dati.size();) {
                const ssize_t w =
                    ::pwrite(fd, dati.data() + scritti, dati.size() - scritti, posizione);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw std::runtime_error(errore_sistema(locale, errno));
                scritti += static_cast<size_t>(w);
                posizione += w;
            }
        });
    } catch (...) {
        [[maybe_unused]] int r = ::ftruncate(fd, 0);
        throw;
    }
}

// Un file piccolo (dimensione dall'elenco) con la lettura anticipata breve del
// file aperto: ricevi chiede subito megabyte, e per centinaia di file piccoli
// quelle richieste a vuoto costano più dei dati.
void ricevi_piccolo(ssh::Sftp& sftp, const std::string& remoto, int fd,
                    const std::string& locale) {
    auto f = sftp.apri_lettura(remoto);
    scrivi_temporaneo(fd, locale, [&](const auto& scrivi) {
        std::vector<char> buf(64 * 1024);
        for (size_t n; (n = f->leggi(buf.data(), buf.size())) > 0;)
            scrivi(std::string_view(buf.data(), n));
    });
}

// Un file nuovo con questo contenuto, leggibile solo da chi scarica finché non è
// al suo posto.
void scrivi_nuovo(int fd, const std::string& locale, std::string_view dati) {
    scrivi_temporaneo(fd, locale, [&](const auto& scrivi) { scrivi(dati); });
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

// I file grandi passano dalla cartella privata: una sottocartella del lavoro,
// dell'utente SSH, dove le copie entrano con il loro nome e da cui se ne vanno
// tutte insieme alla fine.
class Lotto {
  public:
    Lotto(Trasferimenti& tr, GruppoDaScaricare& g, std::string cartella, std::string utente)
        : _t(tr),
          _g(g),
          _cartella(std::move(cartella)),
          _utente(std::move(utente)),
          _in_casa(g.file.size()),
          _da_riprovare(g.file.size(), 0) {}

    // 1. Un install per molti file: copia, proprietario e modo in un processo
    //    solo (tre processi per file costano più di tutto il resto).
    void copia_con_install(const std::vector<size_t>& da_copiare);
    // 2. Quelli che non sono arrivati, uno per passo: ciascuno con il suo errore.
    void copia_uno_per_uno(const std::vector<size_t>& da_copiare);
    // 3. Via le copie, sempre; se la cartella non si vuota così, ciò che contiene.
    void togli();

  private:
    // Secondi concessi a un passo di copia: il più grande dei file a 20 MB/s, oltre
    // l'attesa solita dei comandi.
    double attesa_copia(const std::vector<size_t>& quali) const {
        uint64_t massimo = 0;
        for (size_t i : quali) massimo = std::max(massimo, _g.file[i].dimensione);
        return static_cast<double>(std::min<uint64_t>(massimo, BYTE_PER_PASSO)) / 20e6 +
               Remoto::_TIMEOUT_COMANDO_SECONDI;
    }
    void preleva(const std::vector<size_t>& quali, bool riprova_se_manca);

    static constexpr const char* NOTA = "scarica con sudo";
    Trasferimenti& _t;
    GruppoDaScaricare& _g;
    const std::string _cartella, _utente;
    std::vector<std::string> _in_casa, _da_togliere;
    std::vector<char> _da_riprovare;
};

void Lotto::preleva(const std::vector<size_t>& quali, bool riprova_se_manca) {
    in_parallelo(quali.size(), IN_PARALLELO, [&](size_t k) {
        const size_t i = quali[k];
        try {
            ricevi_in_coda(*_t.remoto->sftp, _in_casa[i], _g.descrittori[i], _g.temporanei[i],
                           _g.file[i].dimensione);
        } catch (...) {
            if (riprova_se_manca)
                _da_riprovare[i] = 1;
            else
                _g.errore_sudo[i] = testo_di(std::current_exception());
        }
    });
}

void Lotto::copia_con_install(const std::vector<size_t>& da_copiare) {
    const auto& file = _g.file;
    std::set<std::string> nomi;
    bool unici = true;
    for (size_t i : da_copiare) {
        _in_casa[i] = _cartella + "/" + ultimo_componente(file[i].remoto);
        unici = nomi.insert(_in_casa[i]).second && unici;
    }
    if (!unici) {
        for (size_t i : da_copiare) _da_riprovare[i] = 1;
        return;
    }
    const std::string testa = "install -o " + q(_utente) + " -g \"$(id -gn -- " + q(_utente) +
                              ")\" -m 600 -t " + q(_cartella) + " --";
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
    auto esiti =
        esegui_raggruppati(*_t.remoto, passi, "", std::string(NOTA), attesa_copia(da_copiare));
    std::vector<size_t> copiati;
    for (size_t k = 0; k < passi.size(); ++k) {
        // I modi valgono solo se ci sono tutti: un file mancante sposterebbe gli altri.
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
                _g.errore_sudo[i] = *esiti[k].errore;
                continue;
            }
            copiati.push_back(i);
            if (letti.size() == di_passo[k].size() && !_g.modi[i]) _g.modi[i] = letti[j] & 07777;
        }
    }
    for (size_t i : copiati) _da_togliere.push_back(_in_casa[i]);
    preleva(copiati, true);
}

void Lotto::copia_uno_per_uno(const std::vector<size_t>& da_copiare) {
    const auto& file = _g.file;
    std::vector<size_t> riprova;
    std::vector<std::string> passi;
    for (size_t i : da_copiare) {
        if (!_da_riprovare[i]) continue;
        riprova.push_back(i);
        _in_casa[i] = _cartella + "/" +
                      Trasferimenti::nome_temporaneo(Trasferimenti::_PREFISSO_TEMPORANEO,
                                                     ultimo_componente(file[i].remoto));
        _da_togliere.push_back(_in_casa[i]);
        passi.push_back("cp -- " + q(file[i].remoto) + " " + q(_in_casa[i]) + " && chown -- " +
                        q(_utente + ":") + " " + q(_in_casa[i]) + " && chmod 600 -- " +
                        q(_in_casa[i]));
    }
    if (riprova.empty()) return;
    auto esiti =
        esegui_raggruppati(*_t.remoto, passi, "", std::string(NOTA), attesa_copia(riprova));
    std::vector<size_t> copiati;
    for (size_t k = 0; k < riprova.size(); ++k) {
        const size_t i = riprova[k];
        if (esiti[k].errore)
            _g.errore_sudo[i] = *esiti[k].errore;
        else if (esiti[k].codice != 0)
            _g.errore_sudo[i] = testo_errore(esiti[k]);
        else
            copiati.push_back(i);
    }
    preleva(copiati, false);
}

void Lotto::togli() {
    auto& sftp = *_t.remoto->sftp;
    try {
        sftp.rimuovi_molti(_da_togliere);
    } catch (...) {
    }
    try {
        sftp.rimuovi_cartella(_cartella);
    } catch (...) {
        try {
            std::vector<std::string> resto;
            for (const auto& v : sftp.elenca(_cartella)) resto.push_back(_cartella + "/" + v.nome);
            sftp.rimuovi_molti(resto);
            sftp.rimuovi_cartella(_cartella);
        } catch (...) {
        }
    }
}

void copia_e_preleva_grandi(Trasferimenti& tr, GruppoDaScaricare& g,
                            const std::vector<size_t>& da_copiare, const std::string& privata,
                            const std::string& utente) {
    const std::string cartella =
        privata + "/" +
        Trasferimenti::nome_temporaneo(Trasferimenti::_PREFISSO_TEMPORANEO, "lotto");
    try {
        tr.remoto->sftp->crea_cartella(cartella, 0700);
    } catch (...) {
        g.errore_cartella = testo_di(std::current_exception());
        return;
    }
    Lotto lotto(tr, g, cartella, utente);
    lotto.copia_con_install(da_copiare);
    lotto.copia_uno_per_uno(da_copiare);
    lotto.togli();
}

// I file piccoli `quali` in archivi tar con sudo, scritti nel loro temporaneo
// locale con il loro modo; restituisce quelli che nessun archivio ha portato
// intatti.
std::vector<size_t> preleva_con_tar(Trasferimenti& tr, GruppoDaScaricare& g,
                                    const std::vector<size_t>& quali) {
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
    in_parallelo(archivi.size(), IN_PARALLELO, [&](size_t a) {
        const auto& dentro = archivi[a];
        std::string passo = testa;
        for (size_t i : dentro) passo += " " + q(file[i].remoto);
        // I messaggi di tar non devono mescolarsi all'archivio: chi manca si
        // riprova da solo e il suo errore arriva da lì.
        passo += " 2>/dev/null";
        auto esito = esegui_raggruppati(*tr.remoto, {passo}, "", std::string("scarica con sudo"));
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

void copia_e_preleva(Trasferimenti& tr, GruppoDaScaricare& g, const std::vector<size_t>& da_copiare,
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
        std::vector<size_t> uno_per_uno = preleva_con_tar(tr, g, piccoli);
        std::vector<std::string> passi;
        for (size_t i : uno_per_uno) passi.push_back("cat -- " + q(file[i].remoto));
        // Alcuni comandi insieme: il server ha più di un processore.
        std::vector<EsitoPasso> esiti(passi.size());
        const size_t per_comando = std::max<size_t>(64, (passi.size() + 3) / 4);
        std::vector<size_t> inizi;
        for (size_t da = 0; da < passi.size(); da += per_comando) inizi.push_back(da);
        in_parallelo(inizi.size(), IN_PARALLELO, [&](size_t c) {
            const size_t da = inizi[c], a = std::min(passi.size(), da + per_comando);
            auto parte =
                esegui_raggruppati(*tr.remoto,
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
    if (!altri.empty()) copia_e_preleva_grandi(tr, g, altri, privata, utente);
}

}  // namespace

std::string testo_di(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        if (*x.what()) return x.what();
    } catch (...) {
    }
    return t("errore senza descrizione");
}

void preleva_con_sftp(Trasferimenti& tr, GruppoDaScaricare& g) {
    const auto& file = g.file;
    const size_t n = file.size();
    std::vector<bool> provato(n, true);
    if (n > 1 && tr.remoto->sudo_disponibile() && tr.remoto->sftp) {
        try {
            tr.remoto->sftp->lstat(file[0].remoto);
        } catch (const std::exception& e) {
            if (std::strstr(e.what(), "Permission denied"))
                for (size_t i = 0; i < n; ++i) {
                    provato[i] = false;
                    g.errore_sftp[i] = file[i].remoto + ": Permission denied";
                }
        }
    }
    in_parallelo(n, IN_PARALLELO, [&](size_t i) {
        if (!provato[i]) return;
        try {
            if (!tr.remoto->sftp) throw std::runtime_error(t("canale SFTP non aperto"));
            ricevi_in_coda(*tr.remoto->sftp, file[i].remoto, g.descrittori[i], g.temporanei[i],
                           file[i].dimensione);
        } catch (...) {
            g.errore_sftp[i] = testo_di(std::current_exception());
            return;
        }
        // Scelto da solo, senza elenco: il modo lo dice il server.
        if (std::error_code ec; !file[i].modo && !fs::exists(file[i].locale, ec)) {
            try {
                g.modi[i] = tr.remoto->sftp->stat(file[i].remoto).modo & 07777;
            } catch (...) {
            }
        }
    });
}

// I piccoli in archivi tar, gli altri copiati nella cartella privata (proprietario
// l'utente SSH, modo 600) in pochi comandi, poi SFTP da lì e la rimozione delle
// copie, sempre.
void preleva_con_sudo(Trasferimenti& tr, GruppoDaScaricare& g) {
    std::vector<size_t> da_copiare;
    for (size_t i = 0; i < g.file.size(); ++i)
        if (g.errore_sftp[i]) da_copiare.push_back(i);
    if (!tr.remoto->sudo_disponibile() || da_copiare.empty()) return;
    const auto utente = tr.remoto->utente_ssh();
    std::string privata;
    try {
        privata = tr._cartella_temporanea();
    } catch (...) {
        g.errore_cartella = testo_di(std::current_exception());
    }
    if (!utente || utente->empty()) {
        for (size_t i : da_copiare)
            g.errore_sudo[i] = t("non riesco a sapere con quale utente sono collegato");
    } else if (!g.errore_cartella) {
        copia_e_preleva(tr, g, da_copiare, privata, *utente);
    }
}

}  // namespace ormeggio
