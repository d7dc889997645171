#pragma once
// Le operazioni sul server fatte dall'agente Perl (agente.pl): qui e solo qui le
// strutture di richiesta diventano argomenti sul filo e i record tornano esiti.
// Ogni richiesta lascia una riga nel registro dei comandi, con una descrizione al
// posto del comando. Thread: quelli di lavoro, anche insieme.
#include <string>
#include <vector>

#include "remote/operazioni_server.h"

namespace ormeggio {

class Remoto;

class ClienteAgente : public OperazioniServer {
  public:
    explicit ClienteAgente(Remoto& remoto) : _r(remoto) {}

    EsitoRichiesta colloca(const std::vector<FileDaCollocare>& file, double scadenza) override;
    EsitoRichiesta cartelle(const std::vector<std::string>& percorsi) override;
    EsitoRichiesta attributi(const std::vector<VoceDaCambiare>& voci, Lavoro* lavoro) override;
    EsitoRichiesta elimina(const std::vector<VoceDaEliminare>& voci, Lavoro* lavoro) override;
    EsitoRichiesta stato(const std::vector<std::string>& percorsi) override;
    EsitoRichiesta rinomina(const std::string& percorso, const Identita& identita,
                            const std::string& nuovo) override;
    EsitoRichiesta preleva(const std::vector<VoceDaPrelevare>& voci, Lavoro* lavoro) override;
    EsitoRichiesta pulisci() override;
    EsitoRichiesta risolvi(const std::string& percorso) override;
    std::optional<std::string> apri_lavoro(const std::string& nome, const std::string& descrizione,
                                           const std::vector<std::string>& create) override;
    std::pair<std::vector<LavoroTenuto>, std::optional<std::string>> lavori() override;
    EsitoRichiesta annulla_lavoro(const std::string& nome) override;
    EsitoRichiesta sfoltisci(size_t lavori_massimi, uint64_t byte_massimi) override;

  private:
    // Una richiesta. voci > 0: i record vanno alla voce del loro indice (una per voce
    // chiesta); voci == 0: ogni record è una voce, nell'ordine d'arrivo.
    EsitoRichiesta _chiedi(const std::vector<std::string>& argomenti, const std::string& descrizione,
                           const std::string& nota, size_t voci, double scadenza = 0,
                           Lavoro* lavoro = nullptr);
    Remoto& _r;
};

// I record di un'uscita come esiti (vedi ClienteAgente::_chiedi); l'avanzamento
// non è un esito e non c'è. Per le prove e per chi legge risposte già arrivate.
std::vector<EsitoVoce> esiti_da_record(std::string_view uscita, size_t voci);

}  // namespace ormeggio
