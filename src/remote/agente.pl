# L'agente sul server: un processo per connessione (con sudo, uno solo per
# sessione: sudo chiede la password una volta). Legge richieste dallo standard
# input e risponde a pacchetti con la loro lunghezza, così nessun contenuto di
# file può imitare una risposta. Ogni richiesta gira in un processo figlio: una
# che si blocca non ferma le altre, e una connessione caduta non interrompe a
# metà i passi di un file.
#
# Richiesta:  "<id> <lunghezza>\n" poi gli argomenti, ciascuno "<lunghezza>:<byte>".
# Risposta:   "<id> <tipo> <lunghezza>\n<byte>", tipo o (uscita), e (errori), x (codice).
#
# Le operazioni che cambiano qualcosa non seguono collegamenti e non agiscono su
# un nome che un altro account può scambiare: si entra nelle cartelle una alla
# volta controllando dispositivo e inode, poi si lavora con nomi di un solo
# componente relativi alla cartella corrente, o sui descrittori.
use strict;
use POSIX ();
use Fcntl qw(F_SETFD O_RDONLY O_WRONLY O_RDWR O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_DIRECTORY
             S_ISDIR S_ISREG S_ISLNK S_ISFIFO);

$SIG{PIPE} = 'IGNORE';
$SIG{HUP}  = 'IGNORE';
binmode STDIN; binmode STDOUT; binmode STDERR;
$| = 1;
# Chi si è collegato: i suoi collegamenti, come quelli di root, si possono seguire.
my $UTENTE = defined $ENV{SUDO_UID} && $ENV{SUDO_UID} =~ /^\d+$/ ? $ENV{SUDO_UID} : $<;
my $INIZIO = POSIX::getcwd() // '/';
# O_PATH (Linux), che Fcntl non esporta; il valore cambia su poche architetture.
require Config;
my $O_PATH = $^O eq 'linux' && $Config::Config{archname} !~ /^(alpha|sparc|hppa|parisc)/ ? 010000000 : 0;
my $SHA;
$SHA = eval { require Digest::SHA; 1 } ? 1 : 0;
require Time::HiRes;
require IO::Handle;

sub scrivi_tutto {
    my ($fh, $s) = @_;
    while (length $s) {
        my $n = syswrite($fh, $s);
        if (!defined $n) { next if $!{EINTR}; return 0 }
        substr($s, 0, $n, '');
    }
    return 1;
}

sub manda { my ($id, $tipo, $dati) = @_; scrivi_tutto(\*STDOUT, "$id $tipo " . length($dati) . "\n" . $dati) }

# --- passi sicuri -----------------------------------------------------------

# Un rifiuto che il client traduce: "!codice\tnome\tdettaglio".
sub rifiuta { my ($codice, $nome, $testo) = @_; die "!$codice\t$nome\t" . ($testo // '') . "\n" }

sub componenti { grep { length && $_ ne '.' } split m{/+}, $_[0] }

# Entra nella cartella assoluta data. Un collegamento lungo la strada si segue
# solo se è di root o di chi si è collegato; una cartella scambiata fra lstat e
# chdir si vede dal suo inode.
sub vai {
    my ($percorso) = @_;
    $percorso = "$INIZIO/$percorso" unless $percorso =~ m{^/};
    chdir '/' or rifiuta('errno', '/', "$!");
    my @parti = componenti($percorso);
    my $salti = 0;
    while (@parti) {
        my $p = shift @parti;
        if ($p eq '..') { chdir '..' or rifiuta('errno', $p, "$!"); next }
        my @st = lstat $p or rifiuta('errno', $p, "$!");
        if (S_ISLNK($st[2])) {
            rifiuta('collegamento', $p) unless $st[4] == 0 || $st[4] == $UTENTE;
            rifiuta('troppi', $p) if ++$salti > 40;
            my $dest = readlink $p;
            defined $dest or rifiuta('errno', $p, "$!");
            my @ancora = lstat $p;
            rifiuta('sostituito', $p) unless @ancora && $ancora[0] == $st[0] && $ancora[1] == $st[1];
            if ($dest =~ m{^/}) { chdir '/' or rifiuta('errno', '/', "$!") }
            unshift @parti, componenti($dest);
            next;
        }
        rifiuta('non_cartella', $p) unless S_ISDIR($st[2]);
        chdir $p or rifiuta('errno', $p, "$!");
        my @qui = stat '.';
        rifiuta('sostituito', $p) unless @qui && $qui[0] == $st[0] && $qui[1] == $st[1];
    }
}

sub dividi {
    my ($percorso) = @_;
    $percorso =~ s{/+$}{} if $percorso ne '/';
    $percorso = "$INIZIO/$percorso" unless $percorso =~ m{^/};
    my $k = rindex($percorso, '/');
    my ($cartella, $nome) = (substr($percorso, 0, $k) || '/', substr($percorso, $k + 1));
    rifiuta('nome', $percorso) if $nome eq '' || $nome eq '.' || $nome eq '..';
    return ($cartella, $nome);
}

my $qui = '';    # la cartella in cui vai() ha portato, per non rifare il cammino
sub vai_in { my ($c) = @_; return if $c eq $qui; $qui = ''; vai($c); $qui = $c }

sub uid_di { my ($n) = @_; return $n if $n =~ /^\d+$/; my @p = getpwnam($n); @p ? $p[2] : undef }
sub gid_di { my ($n) = @_; return $n if $n =~ /^\d+$/; my @g = getgrnam($n); @g ? $g[2] : undef }

sub casuale {
    my $s = '';
    if (open(my $r, '<', '/dev/urandom')) { my $b; sysread($r, $b, 8); close $r; $s = unpack('H*', $b) }
    $s = sprintf('%08x%08x', int(rand(2**32)), int(rand(2**32))) if length($s) != 16;
    return $s;
}

# Apre una voce della cartella corrente senza seguire un collegamento; le
# cartelle come cartelle, le code senza attendere uno scrittore.
# Dà il descrittore e ciò su cui chown e chmod agiscono: il descrittore stesso, o,
# per una voce che chi non è root non può leggere (modo 000), la sua strada in
# /proc/self/fd aperta con O_PATH, che porta alla voce aperta e non a un nome.
sub apri_voce {
    my ($nome, $st) = @_;
    my $modo = S_ISDIR($st->[2]) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
    rifiuta('speciale', $nome) unless S_ISDIR($st->[2]) || S_ISREG($st->[2]) || S_ISFIFO($st->[2]);
    my $fh;
    my $via = sysopen($fh, $nome, $modo | O_NOFOLLOW) ? $fh : undef;
    if (!$via && $!{EACCES} && $> != 0 && $O_PATH) {
        # Con O_PATH e O_NOFOLLOW un collegamento si apre come tale: il controllo sotto lo rifiuta.
        sysopen($fh, $nome, $O_PATH | O_NOFOLLOW) or return ();
        $via = '/proc/self/fd/' . fileno($fh);
    }
    return () unless $via;
    my @f = stat $fh;
    rifiuta('sostituito', $nome) unless @f && $f[0] == $st->[0] && $f[1] == $st->[1];
    return ($fh, $via);
}

# Esegue un programma e ne raccoglie l'uscita (con gli errori, se chiesto); come
# ingresso un descrittore, o niente. (uscita, stato di wait); stato -1: non partito,
# e l'uscita dice perché.
sub cattura {
    my ($ingresso, $anche_errori, @comando) = @_;
    pipe(my $r, my $w) or return ("$!", -1);
    my $pid = fork;
    return ("$!", -1) unless defined $pid;
    if ($pid == 0) {
        close $r;
        POSIX::dup2(fileno($ingresso), 0) if $ingresso;
        POSIX::dup2(fileno($w), 1);
        POSIX::dup2(fileno($w), 2) if $anche_errori;
        exec @comando;
        POSIX::_exit(127);
    }
    close $w;
    local $/;
    my $uscita = <$r> // '';
    close $r;
    waitpid($pid, 0);
    return ($uscita, $?);
}

sub impronta_fh {
    my ($fh, $md5) = @_;
    sysseek($fh, 0, 0) or return (undef, "$!");
    if ($md5 ? eval { require Digest::MD5; 1 } : $SHA) {
        my $d = $md5 ? Digest::MD5->new : Digest::SHA->new(256);
        $d->addfile($fh);
        return ($d->hexdigest, undef);
    }
    my $programma = $md5 ? 'md5sum' : 'sha256sum';
    my ($uscita, $stato) = cattura($fh, 0, $programma);
    return (undef, "$programma: $uscita") if $stato < 0;
    return (undef, "$programma: " . ($stato >> 8)) if $stato;
    return ($1, undef) if $uscita =~ /^([0-9a-f]{32,64})/;
    return (undef, "$programma: " . substr($uscita, 0, 80));
}

sub record { my ($i, $passo, $testo) = @_; print "$i $passo " . length($testo) . "\n$testo" }
# Un fallimento va anche sull'errore standard, che finisce nel registro dei comandi.
sub fallito { my ($i, $passo, $testo, $chi) = @_; record($i, $passo, $testo); print STDERR $passo eq 'errore' ? "$testo\n" : "$chi: $passo: $testo\n" }

sub messaggio { my $e = "$@"; $e =~ s/\n\z//; $e }

# Le voci fatte finora da un'operazione lunga, al più dieci volte al secondo: chi
# chiama le conta, e il resto dell'uscita (i record per voce) non cambia.
my ($fatte, $ultimo_avviso) = (0, 0);
sub avanza {
    ++$fatte;
    my $adesso = Time::HiRes::time();
    return if $adesso - $ultimo_avviso < 0.1;
    $ultimo_avviso = $adesso;
    record(0, 'avanzamento', $fatte);
    STDOUT->flush;
}

# Ciò che c'è adesso al nome (nella cartella corrente) rispetto a ciò che chi
# chiama ha visto: "assente" (niente), "<misura> <modifica> [impronta]" (un file
# regolare con quella misura, quella modifica in secondi e, se data, quell'impronta:
# 64 cifre SHA-256, 32 MD5), vuoto (nessun controllo). Undef se corrisponde,
# altrimenti com'è adesso ("assente", "presente", "<misura> <modifica>"...).
sub diverso_da_atteso {
    my ($nome, $atteso) = @_;
    return undef if $atteso eq '';
    my @st = lstat $nome;
    unless (@st) {
        return undef if $!{ENOENT} && $atteso eq 'assente';
        return $!{ENOENT} ? 'assente' : "$!";
    }
    return 'presente' if $atteso eq 'assente';
    my ($misura, $tempo, $h) = split / /, $atteso;
    return 'non regolare' unless S_ISREG($st[2]);
    my $ora = "$st[7] $st[9]";
    return $ora if $st[7] != $misura || $st[9] != $tempo;
    if (defined $h && $h ne '') {
        my ($fh) = eval { apri_voce($nome, \@st) };
        return $@ ne '' ? messaggio() : "$!" unless $fh;
        my ($trovata, $e) = impronta_fh($fh, length($h) == 32);
        return $e unless defined $trovata;
        return "$ora $trovata" if $trovata ne lc $h;
    }
    return undef;
}

# Le versioni sostituite: in una cartella 700 di chi esegue l'agente, fuori dal
# sito (con sudo sotto /var/lib, senza nella casa dell'utente), una cartella per
# lavoro. Dà la base, con la cartella corrente dentro; ogni livello che si crea
# o si attraversa qui è una cartella vera di chi esegue, che altri non scrivono.
sub base_versioni {
    my @livelli = $> == 0 ? ('/var/lib', 'ormeggio', 'versioni', $UTENTE)
                          : ($ENV{HOME} // (getpwuid($>))[7], '.ormeggio-versioni');
    $qui = '';
    vai(shift @livelli);
    for my $l (@livelli) {
        mkdir($l, 0700) or $!{EEXIST} or rifiuta('errno', $l, "$!");
        my @st = lstat $l or rifiuta('errno', $l, "$!");
        rifiuta('non_cartella', $l) unless S_ISDIR($st[2]);
        rifiuta('estraneo', $l) unless $st[4] == $> && !($st[2] & 022);
        chdir $l or rifiuta('errno', $l, "$!");
        my @q = stat '.';
        rifiuta('sostituito', $l) unless $q[0] == $st[0] && $q[1] == $st[1];
    }
    chmod 0700, '.';
    return POSIX::getcwd();
}

sub nome_lavoro { my ($n) = @_; rifiuta('nome', $n) unless $n =~ /^\d{10,}-[0-9a-f]{16}$/; $n }

# La cartella di un lavoro, aperta: (descrittore, strada per nome attraverso di esso).
# crea: se non c'è, nasce (il nome lo sceglie il client, così le richieste di un
# caricamento non aspettano quella che apre il lavoro).
sub apri_lavoro {
    my ($lavoro, $crea) = @_;
    base_versioni();
    nome_lavoro($lavoro);
    mkdir($lavoro, 0700) or $!{EEXIST} or rifiuta('errno', $lavoro, "$!") if $crea;
    my $d;
    sysopen($d, $lavoro, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or rifiuta('errno', $lavoro, "$!");
    my @st = stat $d;
    rifiuta('estraneo', $lavoro) unless $st[4] == $> && !($st[2] & 077);
    $qui = '';
    return ($d, '/proc/self/fd/' . fileno($d));
}

sub esadecimale { unpack('H*', $_[0]) }
sub da_esadecimale { pack('H*', $_[0]) }

# Una riga dell'elenco del lavoro, in coda (O_APPEND: i gruppi scrivono insieme).
sub annota {
    my ($via, $riga) = @_;
    my $f;
    sysopen($f, "$via/elenco", O_WRONLY | O_CREAT | O_NOFOLLOW | POSIX::O_APPEND(), 0600) or return 0;
    my $ok = scrivi_tutto($f, "$riga\n");
    close $f;
    return $ok;
}

# Ogni file: dalla cartella privata a un temporaneo nuovo (nome imprevedibile,
# 600) accanto alla destinazione; proprietario e modo sul descrittore; rinomina
# solo se il nome è ancora il nostro file; impronta del file arrivato.
# colloca: sei argomenti per file. colloca_se: otto, con in più ciò che chi
# chiama ha visto al posto della destinazione (vedi diverso_da_atteso: se non
# corrisponde più il file non si sostituisce, record "cambiato" con com'è ora) e
# il lavoro (vuoto: niente) in cui tenere la voce sostituita, con un collegamento
# fisso fatto prima della rinomina: costa un nome, non una copia.
sub op_colloca { colloca_con(6, @_) }
sub op_colloca_se { colloca_con(8, @_) }

sub colloca_con {
    my ($per_file, @a) = @_;
    my %lavori;
    for (my $i = 0; $i * $per_file < @a; ++$i) {
        my ($sorgente, $cartella, $nome, $utente, $gruppo, $modo, $atteso, $lavoro) =
            (@a[$i * $per_file .. $i * $per_file + 5], $per_file == 8 ? @a[$i * 8 + 6, $i * 8 + 7] : ('', ''));
        my $via_lavoro;
        if ($lavoro ne '') {
            unless ($lavori{$lavoro}) {
                my @l = eval { apri_lavoro($lavoro, 1) };
                unless (@l) { unlink $sorgente; fallito($i, 'conserva', messaggio(), "$cartella/$nome"); next }
                $lavori{$lavoro} = \@l;
            }
            $via_lavoro = $lavori{$lavoro}[1];
        }
        eval { vai_in($cartella); 1 } or do { fallito($i, 'cartella', messaggio(), "$cartella/$nome"); next };
        # Prima di copiare: chi ha cambiato il file sul server lo ritrova com'era.
        if (defined(my $ora = diverso_da_atteso($nome, $atteso))) { unlink $sorgente; record($i, 'cambiato', $ora); next }
        my $s;
        unless (sysopen($s, $sorgente, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) { fallito($i, 'copia', "$sorgente: $!", "$cartella/$nome"); next }
        my @ss = stat $s;
        unless (S_ISREG($ss[2])) { fallito($i, 'copia', "!speciale\t$sorgente\t", "$cartella/$nome"); next }
        my ($t, $tmp);
        my $corto = substr($nome, 0, 150);
        for (1 .. 20) {
            $tmp = ".ormeggio-tmp-$$-" . casuale() . "-$corto";
            last if sysopen($t, $tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            undef $t;
            last unless $!{EEXIST};
        }
        unless ($t) { fallito($i, 'copia', "$tmp: $!", "$cartella/$nome"); next }
        my @ts = stat $t;
        my $togli = sub { my @l = lstat $tmp; unlink $tmp if @l && $l[0] == $ts[0] && $l[1] == $ts[1] };
        my ($buf, $errore) = ('', undef);
        while (1) {
            my $n = sysread($s, $buf, 1 << 20);
            if (!defined $n) { next if $!{EINTR}; $errore = "$sorgente: $!"; last }
            last if $n == 0;
            scrivi_tutto($t, $buf) or do { $errore = "$tmp: $!"; last };
        }
        close $s;
        unlink $sorgente;
        if ($errore) { $togli->(); fallito($i, 'copia', $errore, "$cartella/$nome"); next }
        if ($utente ne '') {
            my ($u, $g) = (uid_di($utente), gid_di($gruppo));
            unless (defined $u && defined $g && chown($u, $g, $t)) {
                my $e = defined $u && defined $g ? "$!" : "!sconosciuto\t$utente:$gruppo\t";
                $togli->(); fallito($i, 'attributi', $e, "$cartella/$nome"); next;
            }
        }
        if ($modo ne '' && !chmod(oct($modo), $t)) { my $e = "$!"; $togli->(); fallito($i, 'attributi', $e, "$cartella/$nome"); next }
        my @l = lstat $tmp;
        unless (@l && $l[0] == $ts[0] && $l[1] == $ts[1] && S_ISREG($l[2])) { fallito($i, 'sostituzione', "!sostituito\t$tmp\t", "$cartella/$nome"); next }
        # Di nuovo subito prima di sostituire (la copia di un file grande dura): la
        # finestra che resta è quella fra questo controllo e la rinomina.
        if (defined(my $ora = diverso_da_atteso($nome, $atteso))) { $togli->(); record($i, 'cambiato', $ora); next }
        my ($tenuto, @vecchio) = ('-');
        if (defined $via_lavoro) {
            @vecchio = lstat $nome;
            if (@vecchio) {
                TIENI: {
                    if (S_ISDIR($vecchio[2])) { $errore = "!non_file\t$nome\t"; last }
                    $tenuto = "v$i-" . casuale();
                    unless (link($nome, "$via_lavoro/$tenuto")) {
                        # Un altro file system (EXDEV), o un file altrui che chi non è
                        # root non può collegare: il caricamento va avanti come senza
                        # versioni, e annullare lascerà stare questo file.
                        record($i, 'non_tenuto', "$!");
                        $tenuto = '!';
                        last;
                    }
                    my @k = lstat "$via_lavoro/$tenuto";
                    unless (@k && $k[0] == $vecchio[0] && $k[1] == $vecchio[1]) { unlink "$via_lavoro/$tenuto"; $errore = "!sostituito\t$nome\t" }
                }
                if ($errore) { $togli->(); fallito($i, 'conserva', $errore, "$cartella/$nome"); next }
            } elsif (!$!{ENOENT}) {
                my $e = "$!"; $togli->(); fallito($i, 'conserva', $e, "$cartella/$nome"); next;
            }
        }
        unless (rename($tmp, $nome)) { my $e = "$!"; $togli->(); unlink "$via_lavoro/$tenuto" if $tenuto =~ /^v/; fallito($i, 'sostituzione', $e, "$cartella/$nome"); next }
        my @d = lstat $nome;
        unless (@d && $d[0] == $ts[0] && $d[1] == $ts[1]) { fallito($i, 'impronta', "!sostituito\t$nome\t", "$cartella/$nome"); next }
        my ($h, $e) = impronta_fh($t);
        my @m = stat $t;
        close $t;
        if (defined $via_lavoro) {
            # Ciò che serve per tornare indietro: dove, che cosa c'era (tenuto, o "-"
            # per un file nuovo) e com'era il file messo, per non toccarlo se cambia.
            annota($via_lavoro, join("\t", 'f', esadecimale($cartella), esadecimale($nome), $tenuto,
                                     $d[0], $d[1], $m[7], $m[9], $h // ''))
                or do { fallito($i, 'conserva', "$!", "$cartella/$nome"); next };
        }
        if (defined $h) { record($i, 'ok', $h) } else { fallito($i, 'impronta', $e, "$cartella/$nome") }
    }
    return 0;
}

# I lavori tenuti. Argomenti: un'azione e i suoi dati.
#   apri <nome> <descrizione> <cartella creata>...: descrizione e cartelle create di
#     un lavoro (che nasce qui o in colloca_se, chi arriva prima).
#   elenco: un record per lavoro, "<nome>\t<file tenuti>\t<byte>\t<descrizione esadecimale>".
#   annulla <nome>: rimette le voci sostituite, toglie i file e poi le cartelle
#     vuote che il lavoro ha creato; un record per voce (ripristinato, tolto,
#     cambiato, errore) con il percorso; alla fine il lavoro se ne va.
#   sfoltisci <lavori> <byte>: toglie i lavori più vecchi oltre quei limiti.
sub op_versioni {
    my ($azione, @a) = @_;
    if ($azione eq 'apri') {
        my ($nome, $descrizione, @cartelle) = @a;
        my ($d, $via) = apri_lavoro($nome, 1);
        my $f;
        sysopen($f, "$via/descrizione", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or rifiuta('errno', 'descrizione', "$!");
        scrivi_tutto($f, $descrizione);
        close $f;
        annota($via, join("\t", 'd', esadecimale($_))) or rifiuta('errno', 'elenco', "$!") for @cartelle;
        print $nome;
        return 0;
    }
    if ($azione eq 'elenco') {
        base_versioni();
        for my $l (sort grep { /^\d{10,}-[0-9a-f]{16}$/ } voci_di('.')) {
            my ($n, $byte) = dimensioni_lavoro($l);
            my $descrizione = '';
            if (open(my $f, '<', "$l/descrizione")) { local $/; $descrizione = <$f> // ''; close $f }
            record(0, 'lavoro', join("\t", $l, $n, $byte, esadecimale($descrizione)));
        }
        return 0;
    }
    if ($azione eq 'sfoltisci') {
        my ($massimo, $byte_massimi) = @a;
        my $base = base_versioni();
        my @lavori = reverse sort grep { /^\d{10,}-[0-9a-f]{16}$/ } voci_di('.');
        my ($tenuti, $totale) = (0, 0);
        for my $l (@lavori) {
            my (undef, $byte) = dimensioni_lavoro($l);
            if ($tenuti < $massimo && $totale + $byte <= $byte_massimi) { ++$tenuti; $totale += $byte; next }
            my ($uscita, $stato) = cattura(undef, 1, 'rm', '-rf', '--', "./$l");
            if ($stato) { fallito(0, 'errore', "$l: $uscita", $l) } else { record(0, 'tolto', $l) }
        }
        return 0;
    }
    if ($azione eq 'annulla') { return annulla_lavoro($a[0]) }
    die "versioni: azione sconosciuta: $azione\n";
}

# (file tenuti, byte) di un lavoro nella base: le voci sostituite occupano lo
# spazio che avevano (il collegamento è l'unico rimasto).
sub dimensioni_lavoro {
    my ($l) = @_;
    my ($n, $byte) = (0, 0);
    opendir(my $d, $l) or return (0, 0);
    for my $v (readdir $d) {
        next unless $v =~ /^v/;
        my @st = lstat "$l/$v" or next;
        ++$n;
        $byte += $st[7];
    }
    closedir $d;
    return ($n, $byte);
}

sub annulla_lavoro {
    my ($lavoro) = @_;
    my ($d, $via) = apri_lavoro($lavoro);
    my $f;
    sysopen($f, "$via/elenco", O_RDONLY | O_NOFOLLOW) or do { $!{ENOENT} or rifiuta('errno', 'elenco', "$!") };
    my @righe = $f ? <$f> : ();
    close $f if $f;
    chomp @righe;
    my @cartelle;
    my $k = 0;
    for my $riga (reverse @righe) {
        my ($tipo, @c) = split /\t/, $riga, -1;
        if ($tipo eq 'd') { push @cartelle, da_esadecimale($c[0]); next }
        next unless $tipo eq 'f';
        my ($cartella, $nome, $tenuto, $dev, $ino, $misura, $tempo, $h) = (da_esadecimale($c[0]), da_esadecimale($c[1]), @c[2 .. 7]);
        my $percorso = $cartella eq '/' ? "/$nome" : "$cartella/$nome";
        my $ok = eval {
            vai_in($cartella);
            # Il file messo dal lavoro, ancora com'era: stessa voce, misura,
            # modifica e contenuto. Altrimenti qualcuno l'ha cambiato dopo: resta.
            my @st = lstat $nome;
            my $uguale = @st && $st[0] == $dev && $st[1] == $ino && $st[7] == $misura && $st[9] == $tempo;
            if ($uguale && $h ne '') {
                my ($fh) = apri_voce($nome, \@st);
                my ($trovata) = $fh ? impronta_fh($fh) : ();
                $uguale = defined $trovata && $trovata eq $h;
            }
            unless ($uguale) { record($k++, 'cambiato', $percorso); return 1 }
            if ($tenuto eq '!') { record($k++, 'non_tenuto', $percorso); return 1 }
            if ($tenuto eq '-') {
                unlink $nome or rifiuta('errno', $nome, "$!");
                record($k++, 'tolto', $percorso);
            } else {
                rifiuta('nome', $tenuto) unless $tenuto =~ /^v\d+-[0-9a-f]{16}$/;
                # Rinomina atomica della voce tenuta al suo posto: è la voce di prima,
                # con il suo proprietario, gruppo, modo e contenuto.
                rename("$via/$tenuto", $nome) or rifiuta('errno', $nome, "$!");
                record($k++, 'ripristinato', $percorso);
            }
            1;
        };
        fallito($k++, 'errore', "$percorso: " . messaggio(), $percorso) unless $ok;
    }
    # Le cartelle create dal lavoro, le più profonde prima, se sono rimaste vuote.
    for my $c (sort { length($b) <=> length($a) } @cartelle) {
        my $ok = eval {
            my ($cartella, $nome) = dividi($c);
            vai_in($cartella);
            my @st = lstat $nome;
            if (@st && S_ISDIR($st[2]) && rmdir $nome) { record($k++, 'tolta', $c) }
            1;
        };
    }
    $qui = '';
    base_versioni();
    my ($uscita, $stato) = cattura(undef, 1, 'rm', '-rf', '--', "./$lavoro");
    fallito($k++, 'errore', "$lavoro: $uscita", $lavoro) if $stato;
    return 0;
}

# Cartelle in ordine, i genitori prima: una che c'è resta com'è (anche un
# collegamento fidato a una cartella); una nuova nasce 700 e prende sul suo
# descrittore proprietario, gruppo e modo (senza scrittura per gli altri) del genitore.
sub op_cartelle {
    my @a = @_;
    for my $i (0 .. $#a) {
        my ($cartella, $nome);
        eval { ($cartella, $nome) = dividi($a[$i]); vai_in($cartella); 1 } or do { fallito($i, 'v', messaggio(), $a[$i]); next };
        my @st = lstat $nome;
        if (@st) {
            if (S_ISDIR($st[2])) { record($i, 'e', ''); next }
            if (S_ISLNK($st[2])) {
                unless ($st[4] == 0 || $st[4] == $UTENTE) { fallito($i, 'v', "!collegamento\t$nome\t", $a[$i]); next }
                my @d = stat $nome;
                if (@d && S_ISDIR($d[2])) { record($i, 'e', ''); next }
            }
            fallito($i, 'f', '', $a[$i]); next;
        }
        unless ($!{ENOENT}) { fallito($i, 'v', "$nome: $!", $a[$i]); next }
        my @g = stat '.';
        unless (mkdir($nome, 0700)) { fallito($i, 'x', "$!", $a[$i]); next }
        my $d;
        unless (sysopen($d, $nome, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) { fallito($i, 'x', "$!", $a[$i]); next }
        my @ds = stat $d;
        my @l = lstat $nome;
        unless (@l && $l[0] == $ds[0] && $l[1] == $ds[1] && $ds[4] == $>) { fallito($i, 'x', "!sostituito\t$nome\t", $a[$i]); next }
        if ($g[4] != $> || $g[5] != $ds[5]) {
            unless (chown($g[4], $g[5], $d)) { fallito($i, 'a', "$!", $a[$i]); next }
        }
        unless (chmod($g[2] & 07775, $d)) { fallito($i, 'a', "$!", $a[$i]); next }
        record($i, 'c', '');
    }
    return 0;
}

# Proprietario e modo su voci elencate, anche ricorsivamente, mai attraverso un
# collegamento. Argomenti a gruppi: percorso, utente, gruppo, modo, dispositivo,
# inode (vuoti: non si controlla), ricorsivo (1/0). Un record per voce non cambiata.
sub op_attributi {
    my @a = @_;
    # Le voci della stessa cartella una dopo l'altra: il cammino fino alla cartella
    # si fa una volta sola (i record portano il loro indice, l'ordine non conta).
    my @cartella = map { $a[$_ * 7] =~ s{/[^/]*$}{}r } 0 .. int(@a / 7) - 1;
    my @ordine = sort { $cartella[$a] cmp $cartella[$b] || $a <=> $b } 0 .. $#cartella;
    for my $i (@ordine) {
        my ($percorso, $utente, $gruppo, $modo, $dev, $ino, $ricorsivo) = @a[$i * 7 .. $i * 7 + 6];
        my ($u, $g) = (-1, -1);
        if ($utente ne '') {
            ($u, $g) = (uid_di($utente), $gruppo eq '' ? -1 : gid_di($gruppo));
            unless (defined $u && defined $g) { fallito($i, 'errore', "$percorso: !sconosciuto\t$utente:$gruppo\t", $percorso); next }
        }
        my $m = $modo eq '' ? undef : oct($modo);
        my $cambia = sub {
            my ($nome, $st, $mostrato) = @_;
            my ($fh, $via) = eval { apri_voce($nome, $st) };
            unless ($fh) { my $e = $@ ne '' ? messaggio() : "$!"; fallito($i, 'errore', "$mostrato: $e", $percorso); return 0 }
            if ($u != -1 || $g != -1) { unless (chown($u, $g, $via)) { fallito($i, 'errore', "$mostrato: $!", $percorso); return 0 } }
            # Come chmod: un modo di meno di cinque cifre non toglie setuid e setgid a una cartella.
            my $nm = defined $m && S_ISDIR($st->[2]) && length($modo) < 5 ? $m | ($st->[2] & 06000) : $m;
            if (defined $m) { unless (chmod($nm, $via)) { fallito($i, 'errore', "$mostrato: $!", $percorso); return 0 } }
            avanza();
            return 1;
        };
        my ($cartella, $nome);
        my @st;
        eval {
            ($cartella, $nome) = dividi($percorso);
            vai_in($cartella);
            @st = lstat $nome or rifiuta('errno', $nome, "$!");
            rifiuta('collegamento_finale', $nome) if S_ISLNK($st[2]);
            rifiuta('cambiato', $nome) if $dev ne '' && ($st[0] != $dev || $st[1] != $ino);
            1;
        } or do { fallito($i, 'errore', "$percorso: " . messaggio(), $percorso); next };
        $cambia->($nome, \@st, $percorso) or next;
        next unless $ricorsivo && S_ISDIR($st[2]);
        $qui = '';
        my $ok = eval {
            chdir $nome or rifiuta('errno', $nome, "$!");
            my @q = stat '.';
            rifiuta('sostituito', $nome) unless $q[0] == $st[0] && $q[1] == $st[1];
            my @pila = ({ st => \@q, percorso => $percorso, voci => [voci_di('.')] });
            while (@pila) {
                my $cima = $pila[-1];
                my $v = shift @{ $cima->{voci} };
                if (!defined $v) {
                    pop @pila;
                    last unless @pila;
                    chdir '..' or rifiuta('errno', '..', "$!");
                    my @su = stat '.';
                    rifiuta('sostituito', $pila[-1]{percorso}) unless $su[0] == $pila[-1]{st}[0] && $su[1] == $pila[-1]{st}[1];
                    next;
                }
                my $mostrato = "$cima->{percorso}/$v";
                my @vs = lstat $v or next;
                next if S_ISLNK($vs[2]);
                $cambia->($v, \@vs, $mostrato) or next;
                next unless S_ISDIR($vs[2]);
                chdir $v or do { fallito($i, 'errore', "$mostrato: $!", $percorso); next };
                my @dentro = stat '.';
                unless ($dentro[0] == $vs[0] && $dentro[1] == $vs[1]) {
                    chdir '..';
                    rifiuta('sostituito', $mostrato);
                }
                push @pila, { st => \@dentro, percorso => $mostrato, voci => [voci_di('.')] };
            }
            1;
        };
        fallito($i, 'errore', messaggio(), $percorso) unless $ok;
    }
    return 0;
}

sub voci_di {
    opendir(my $d, $_[0]) or rifiuta('errno', $_[0], "$!");
    my @v = grep { $_ ne '.' && $_ ne '..' } readdir $d;
    closedir $d;
    return @v;
}

# Toglie voci (alberi compresi) raggiunte senza collegamenti di altri account e
# ancora del tipo elencato (d cartella, f altro, vuoto: qualunque). rm lavora
# dalla cartella già controllata, con un nome di un solo componente.
sub op_elimina {
    my @a = @_;
    for (my $i = 0; $i * 2 < @a; ++$i) {
        my ($percorso, $tipo) = @a[$i * 2, $i * 2 + 1];
        my $ok = eval {
            my ($cartella, $nome) = dividi($percorso);
            vai_in($cartella);
            my @st = lstat $nome or rifiuta('errno', $nome, "$!");
            my $e_cartella = S_ISDIR($st[2]) ? 'd' : 'f';
            rifiuta('cambiato', $nome) if $tipo ne '' && $tipo ne $e_cartella;
            my ($uscita, $stato) = rm_contando($nome);
            die "$uscita\n" if $stato < 0;
            if ($stato) { $uscita =~ s/\s+\z//; die(($uscita ne '' ? $uscita : 'rm: ' . ($stato >> 8)) . "\n") }
            1;
        };
        fallito($i, 'rm', messaggio(), $percorso) unless $ok;
    }
    return 0;
}

# rm -rf di un nome della cartella corrente, contando le voci tolte (una riga di
# -v ciascuna); le righe d'errore tornano come testo. In C i messaggi di rm
# hanno una forma sola, e un nome con a capo esce citato su una riga.
sub rm_contando {
    my ($nome) = @_;
    pipe(my $r, my $w) or return ("$!", -1);
    my $pid = fork;
    return ("$!", -1) unless defined $pid;
    if ($pid == 0) {
        close $r;
        $ENV{LC_ALL} = 'C';
        POSIX::dup2(fileno($w), 1);
        POSIX::dup2(fileno($w), 2);
        # Una riga alla volta: con il buffer pieno le righe arriverebbero a blocchi.
        exec '/usr/bin/stdbuf', '-oL', 'rm', '-rfv', '--', "./$nome" if -x '/usr/bin/stdbuf';
        exec 'rm', '-rfv', '--', "./$nome";
        POSIX::_exit(127);
    }
    close $w;
    my $errori = '';
    while (my $riga = <$r>) {
        if ($riga =~ /^removed /) { avanza() }
        elsif (length($errori) < 65536) { $errori .= $riga }
    }
    close $r;
    waitpid($pid, 0);
    return ($errori, $?);
}

# Dimensione, data e impronta di file regolari, letti dal descrittore e mai
# attraverso un collegamento finale: la fotografia di chi apre un file per
# modificarlo, e il controllo prima di rimandarlo. Un file che non c'è dà "assente".
sub op_stato {
    my @a = @_;
    for my $i (0 .. $#a) {
        my $ok = eval {
            my ($cartella, $nome) = dividi($a[$i]);
            vai_in($cartella);
            my @st = lstat $nome;
            unless (@st) {
                if ($!{ENOENT}) { record($i, 'assente', ''); return 1 }
                rifiuta('errno', $nome, "$!");
            }
            rifiuta('collegamento_finale', $nome) if S_ISLNK($st[2]);
            rifiuta('speciale', $nome) unless S_ISREG($st[2]);
            my ($fh) = apri_voce($nome, \@st);
            $fh or rifiuta('errno', $nome, "$!");
            my ($h, $e) = impronta_fh($fh);
            close $fh;
            die "$e\n" unless defined $h;
            record($i, 'ok', "$st[7] $st[9] $h");
            1;
        };
        fallito($i, 'errore', messaggio(), $a[$i]) unless $ok;
    }
    return 0;
}

# renameat2 con RENAME_NOREPLACE: il nome nuovo non deve esistere, e il controllo
# lo fa il kernel nello stesso passo della rinomina (nessuna finestra fra un lstat
# e rename in cui un altro account pianti lì qualcosa da sostituire).
my %RENAMEAT2 = (x86_64 => 316, aarch64 => 276, i386 => 353, i686 => 353, arm => 382,
                 armv7l => 382, ppc64le => 357, s390x => 347, riscv64 => 276);
sub rinomina_senza_sostituire {
    my ($vecchio, $nuovo, $cartella) = @_;
    my $arch = (POSIX::uname())[4];
    my $nr = $RENAMEAT2{$arch};
    if (defined $nr) {
        # Copie fresche: syscall passa come puntatore solo ciò che non è già un numero.
        my ($o, $n) = ("$vecchio", "$nuovo");
        my $r = syscall($nr, -100, $o, -100, $n, 1);
        return 1 if $r == 0;
        return 0 unless $!{ENOSYS} || $!{EINVAL};
    }
    # Un file system che non la conosce: per un file un collegamento fisico, che
    # fallisce da solo se il nome c'è; per una cartella resta il controllo prima.
    if (!$cartella) {
        link($vecchio, $nuovo) or return 0;
        unlink($vecchio) and return 1;
        my $e = $!; unlink($nuovo); $! = $e; return 0;
    }
    if (lstat $nuovo) { $! = POSIX::EEXIST(); return 0 }
    return rename($vecchio, $nuovo);
}

# Rinomina voci nella loro cartella: percorso e nome nuovo (un componente solo)
# a coppie. La voce si rinomina com'è (un collegamento resta un collegamento) e
# solo se è ancora del tipo elencato (d cartella, f altro, vuoto: qualunque);
# un nome nuovo che esiste già è un rifiuto, mai una sostituzione.
sub op_rinomina {
    my @a = @_;
    for (my $i = 0; $i * 3 < @a; ++$i) {
        my ($percorso, $nuovo, $tipo) = @a[$i * 3 .. $i * 3 + 2];
        my $ok = eval {
            my ($cartella, $nome) = dividi($percorso);
            rifiuta('nome', $nuovo) if $nuovo eq '' || $nuovo eq '.' || $nuovo eq '..' || $nuovo =~ m{[/\0]};
            vai_in($cartella);
            my @st = lstat $nome or rifiuta('errno', $nome, "$!");
            my $e_cartella = S_ISDIR($st[2]) ? 'd' : 'f';
            rifiuta('cambiato', $nome) if $tipo ne '' && $tipo ne $e_cartella;
            unless (rinomina_senza_sostituire($nome, $nuovo, S_ISDIR($st[2]))) {
                rifiuta('esiste', $nuovo) if $!{EEXIST} || $!{ENOTEMPTY};
                rifiuta('errno', $nome, "$!");
            }
            record($i, 'ok', '');
            1;
        };
        fallito($i, 'errore', messaggio(), $percorso) unless $ok;
    }
    return 0;
}

# Un comando di shell: lo script arriva alla shell da un tubo (mai negli
# argomenti, che ogni utente del server può leggere); lo standard input è vuoto.
sub op_sh {
    my ($script) = @_;
    pipe(my $r, my $w) or die "pipe: $!\n";
    my $scrittore = fork;
    die "fork: $!\n" unless defined $scrittore;
    if ($scrittore == 0) { close $r; scrivi_tutto($w, $script); POSIX::_exit(0) }
    close $w;
    # Il tubo deve restare aperto attraverso exec (perl lo chiude, di solito).
    if (fileno($r) == 3) { fcntl($r, F_SETFD, 0) } else { POSIX::dup2(fileno($r), 3) }
    $SIG{PIPE} = 'DEFAULT';
    exec '/bin/sh', '/dev/fd/3';
    die "sh: $!\n";
}

my %OPERAZIONI = (sh => \&op_sh, colloca => \&op_colloca, colloca_se => \&op_colloca_se,
                  versioni => \&op_versioni, cartelle => \&op_cartelle,
                  attributi => \&op_attributi, elimina => \&op_elimina,
                  stato => \&op_stato, rinomina => \&op_rinomina, eco => sub { print @_; 0 });

# --- il ciclo -----------------------------------------------------------------

my (%lettori, %figli);
my ($ingresso, $chiuso) = ('', 0);

sub avvia {
    my ($id, $op, @arg) = @_;
    if ($op eq 'uccidi') {
        for my $p (keys %figli) { kill 'KILL', -$p if $figli{$p}{id} eq $arg[0] }
        return;
    }
    my $f = $OPERAZIONI{$op};
    unless ($f) { manda($id, 'e', "operazione sconosciuta: $op"); manda($id, 'x', 127); return }
    my ($or, $ow, $er, $ew);
    unless (pipe($or, $ow) && pipe($er, $ew)) { manda($id, 'e', "pipe: $!"); manda($id, 'x', 126); return }
    my $pid = fork;
    unless (defined $pid) { manda($id, 'e', "fork: $!"); manda($id, 'x', 126); return }
    if ($pid == 0) {
        close $or; close $er;
        $| = 0;
        POSIX::setpgid(0, 0);
        open(STDIN, '<', '/dev/null');
        POSIX::dup2(fileno($ow), 1);
        POSIX::dup2(fileno($ew), 2);
        close $ow; close $ew;
        my $codice = eval { $f->(@arg) };
        if (!defined $codice) { my $e = "$@"; print STDERR $e ne '' ? $e : "?\n"; $codice = 125 }
        close STDOUT; close STDERR;
        POSIX::_exit($codice);
    }
    close $ow; close $ew;
    # Anche qui, non solo nel figlio: un "uccidi" che arriva subito trova già il gruppo.
    POSIX::setpgid($pid, $pid);
    $figli{$pid} = { id => $id, aperti => 2 };
    $lettori{fileno $or} = { fh => $or, id => $id, tipo => 'o', pid => $pid };
    $lettori{fileno $er} = { fh => $er, id => $id, tipo => 'e', pid => $pid };
}

# Un figlio che ha chiuso le sue uscite di solito è già finito: lo si attende
# qualche millesimo di secondo. Uno che resta vivo (uscite chiuse prima del
# tempo) non ferma il ciclo e le altre richieste: si riprova a ogni giro.
sub raccogli {
    my ($pid, $volte) = @_;
    for my $k (1 .. $volte) {
        my $r = waitpid($pid, POSIX::WNOHANG());
        if ($r == $pid || $r < 0) {
            my $codice = $r < 0 ? 126 : $? & 127 ? 128 + ($? & 127) : $? >> 8;
            manda(delete($figli{$pid})->{id}, 'x', $codice);
            return;
        }
        select(undef, undef, undef, 0.001) if $k < $volte;
    }
}

sub richieste {
    while (1) {
        my $a = index($ingresso, "\n");
        return if $a < 0;
        my ($id, $lung) = substr($ingresso, 0, $a) =~ /^(\d+) (\d+)$/ or die "richiesta malformata\n";
        return if length($ingresso) < $a + 1 + $lung;
        my $corpo = substr($ingresso, $a + 1, $lung);
        substr($ingresso, 0, $a + 1 + $lung, '');
        # Con un indice e non accorciando il corpo: migliaia di argomenti costano
        # quanto la loro misura, non il suo quadrato.
        my @arg;
        for (my $k = 0; $k < length $corpo;) {
            my $d = index($corpo, ':', $k);
            my $n = $d > $k ? substr($corpo, $k, $d - $k) : '';
            die "argomento malformato\n" unless $n =~ /^\d+$/ && $d + 1 + $n <= length $corpo;
            push @arg, substr($corpo, $d + 1, $n);
            $k = $d + 1 + $n;
        }
        avvia($id, @arg);
    }
}

manda(0, 'x', 0);    # pronto
while (!$chiuso || %figli) {
    my $rin = '';
    vec($rin, 0, 1) = 1 unless $chiuso;
    vec($rin, $_, 1) = 1 for keys %lettori;
    my $n = select(my $rout = $rin, undef, undef, 1);
    if ($n < 0) { next if $!{EINTR}; last }
    if (!$chiuso && vec($rout, 0, 1)) {
        my $letti = sysread(STDIN, $ingresso, 1 << 16, length $ingresso);
        if (defined $letti && $letti == 0) { $chiuso = 1 }
        elsif (defined $letti) { richieste() }
        elsif (!$!{EINTR}) { $chiuso = 1 }
    }
    for my $fd (keys %lettori) {
        next unless vec($rout, $fd, 1);
        my $l = $lettori{$fd};
        my $dati;
        my $letti = sysread($l->{fh}, $dati, 1 << 16);
        next if !defined $letti && $!{EINTR};
        if ($letti) { manda($l->{id}, $l->{tipo}, $dati); next }
        close $l->{fh};
        delete $lettori{$fd};
        my $f = $figli{ $l->{pid} };
        next if --$f->{aperti};
        raccogli($l->{pid}, 20);
    }
    for my $p (keys %figli) { raccogli($p, 1) unless $figli{$p}{aperti} }
}
