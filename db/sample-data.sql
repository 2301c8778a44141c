-- KVT sample data: three device types, devices 1..20 for hand testing, devices 1000..6999
-- for load tests, and a few planned events.

INSERT INTO system_brambory_typy (typ_brambory_nr, nazev_typu_brambory) VALUES (1, 'Čtečka karet');
INSERT INTO system_brambory_typy (typ_brambory_nr, nazev_typu_brambory) VALUES (2, 'Docházkový terminál');
INSERT INTO system_brambory_typy (typ_brambory_nr, nazev_typu_brambory) VALUES (3, 'Turniket');

INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (1, 'Vrátnice – hlavní vchod', 2);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (2, 'Vrátnice – zadní vchod', 2);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (3, 'Kancelář – čtečka', 1);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (4, 'Sklad – čtečka', 1);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (5, 'Turniket A', 3);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (6, 'Turniket B', 3);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (7, 'Jídelna – čtečka', 1);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (8, 'Dílna – terminál', 2);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (9, 'Parkoviště – turniket', 3);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (10, 'Recepce – terminál', 2);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (11, 'Laboratoř – čtečka', 1);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (12, 'Expedice – terminál', 2);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (13, 'Šatna – čtečka', 1);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (14, 'Hala 1 – terminál', 2);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (15, 'Hala 2 – terminál', 2);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (16, 'Serverovna – čtečka', 1);
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (17, 'Vjezd – turniket', 3);
INSERT INTO system_zarizeni (device_id, nazev, pripojit, typ_brambory_nr) VALUES (18, 'Archiv – čtečka', 0, 1);
-- Out of service: every passage is answered with 'ER'.
INSERT INTO system_zarizeni (device_id, nazev, odstaveno, typ_brambory_nr) VALUES (19, 'Starý terminál', 1, 2);
-- Its type 9 is not in the catalogue, so the server's device list leaves it out.
INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr) VALUES (20, 'Zkušební zařízení', 9);

SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE VARIABLE i INTEGER = 1000;
BEGIN
    WHILE (i <= 6999) DO
    BEGIN
        INSERT INTO system_zarizeni (device_id, nazev, typ_brambory_nr)
            VALUES (:i, 'Terminál ' || :i, MOD(:i, 3) + 1);
        i = i + 1;
    END
END^
SET TERM ; ^

INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (3, 'ZP', 'Dobrý den, porada začíná v 10:00');
INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (3, 'ZP', 'Kancelář je od 15:00 zavřena');
INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (5, 'ZP', 'Servis turniketu ve 14:00');

COMMIT;
